// Writes url_cases.json next to this script: inputs (some with a base) and what Node's URL class
// makes of them. Run with `node tests/data/security/make_url_cases.js` after changing the list.
'use strict';
const fs = require('fs');
const path = require('path');

const absolute = [
  // Plain links the launcher meets.
  'https://example.com', 'https://example.com/', 'HTTPS://EXAMPLE.COM/A/B?Q=1#F',
  '  https://example.com/x  ', 'https://example.com:443/', 'https://example.com:0443/a',
  'https://example.com:8443/api', 'https://example.com:65535/', 'https://example.com:65536/',
  'https://example.com:99999999999999999999/', 'https://example.com:/', 'https://example.com:a/',
  'https://example.com?', 'https://example.com#', 'https://example.com/?#', 'https://example.com/??a',
  'https://drive.google.com/file/d/abc123/view?usp=sharing',
  'https://drive.usercontent.google.com/download?id=X&export=download&confirm=t',
  'https://api.github.com/repos/a/b/contents/news.json?ref=main',
  'http://example.com:80/', 'http://example.com:443/', 'ws://h:80/', 'wss://h:443/', 'ftp://h:21/',
  'ftp://user:pass@h/', 'ws://h/path', 'wss://h:1/p?q#f',
  // User info.
  'https://user@example.com/', 'https://user:pw@example.com/', 'https://:pw@example.com/',
  'https://:@example.com/', 'https://@example.com/', 'https://a@b@example.com/',
  'https://a:b:c@example.com/', 'https://us er:p ss@example.com/', 'https://u%20@h/',
  'https://user@/', 'https://@/', 'https://a:b@', 'https://ü:ö@h/', 'https://a;b=c@h/',
  'https://a^b:c^d@h/', 'foo://[x]^\\@h/',
  // Hosts.
  'https://EXAMPLE.com/', 'https://exa mple.com/', 'https://exa%20mple.com/',
  'https://ex%41mple.com/', 'https://ex%2fample.com/', 'https://a..b/', 'https://a.b./',
  'https://.a/', 'https://-a-.b/', 'https://a_b.c/', 'https://a%25b/', 'https://a%b/',
  'https://a<b/', 'https://a^b/', 'https://a|b/', 'https://a\u0000b/', 'https://a\u007fb/',
  'https://a!$&\'()*+,;=b/', 'https://a~b/', 'https://a"b/', 'https://a`b/', 'https://a{b}/',
  'https://%/', 'https:///', 'https://', 'https:', 'https:example.com', 'https:/example.com',
  'https:\\\\example.com\\a\\b', 'https:////example.com///', 'https:\\/example.com',
  // IPv4.
  'https://127.0.0.1/', 'https://127.1/', 'https://127.0.1/', 'https://0x7f.1/',
  'https://0177.0.0.1/', 'https://2130706433/', 'https://0x7F000001/', 'https://4294967295/',
  'https://4294967296/', 'https://256.0.0.1/', 'https://1.2.3.256/', 'https://1.2.65536/',
  'https://1.2.3.4.5/', 'https://1.2.3.4./', 'https://1.2.3.4../', 'https://0x/', 'https://0x.0x/',
  'https://09/', 'https://08.1/', 'https://1.2.3.09/', 'https://1.2.3.0x/', 'https://a.1/',
  'https://1.a/', 'https://a.0x1/', 'https://1.2.3.4x/', 'https://x1.2.3.4/', 'https://0/',
  'https://00000000000000000000000001/', 'https://%31%32%37.0.0.1/', 'https://１２７.0.0.1/',
  'https://999999999999999999999/', 'https://1.0xffffff/', 'https://1.0x1000000/',
  // IPv6.
  'https://[::1]/', 'https://[::]/', 'https://[0:0:0:0:0:0:0:1]/', 'https://[1:0:0:0:0:0:0:0]/',
  'https://[1:2:3:4:5:6:7:8]/', 'https://[1:2:3:4:5:6:7:8:9]/', 'https://[1::2::3]/',
  'https://[::ffff:127.0.0.1]/', 'https://[::127.0.0.1]/', 'https://[1:0:0:2:0:0:0:3]/',
  'https://[1:0:0:2:0:0:3:4]/', 'https://[1:0:2:0:3:0:4:0]/', 'https://[ABCD::EF]/',
  'https://[0001:0002::]/', 'https://[::1]:8443/x', 'https://[::1/', 'https://[::1]x/',
  'https://[:1]/', 'https://[1:]/', 'https://[12345::]/', 'https://[::1.2.3]/',
  'https://[::1.2.3.4.5]/', 'https://[::1.2.3.04]/', 'https://[::1.2.3.256]/',
  'https://[1:2:3:4:5:6:1.2.3.4]/', 'https://[1:2:3:4:5:6:7:1.2.3.4]/', 'https://[]/',
  'https://[%3A%3A1]/', 'https://[::1]]/', 'https://[::1]:/', 'https://[::%31]/',
  'foo://[::1]/', 'foo://[1::2]:5/x',
  // IDNA.
  'https://bücher.de/', 'https://BÜCHER.de/', 'https://xn--bcher-kva.de/', 'https://XN--BCHER-KVA.de/',
  'https://пример.рф/путь?к=з#ф', 'https://例え.テスト/', 'https://faß.de/', 'https://xn--a.com/',
  'https://xn--/', 'https://a.xn--/', 'https://ｅｘａｍｐｌｅ.com/', 'https://ex\u00ADample.com/',
  'https://a\u200db/', 'https://\u0661\u0662.com/', 'https://a\u3002b/', 'https://%C3%BC.de/',
  'https://%FF.de/', 'https://%C3.de/', 'https://xn--p1ai/', 'https://☃.net/',
  'https://a.b\uFF0Ec/', 'https://\uFEFFa.com/', 'https://a\u2100b/',
  // Paths.
  'https://h/a/./b/../c', 'https://h/a/%2e/b/%2E%2e/c', 'https://h/..', 'https://h/../../a',
  'https://h/a/..', 'https://h/a/.', 'https://h/a/b/../../..', 'https://h/.a/..b/...',
  'https://h/a b/c"d/e<f>/g`h/{i}/j^k/l|m', 'https://h/ü/ä%C3%B6', 'https://h/%zz/%/%4',
  'https://h/a?b?c', 'https://h/a#b#c', 'https://h/\u0001\u001f', 'https://h/a\tb\nc\rd',
  'https://h/a\\b\\..\\c', 'https://h/a/b/%2E', 'https://h/a/.%2e/b', 'https://h/a/%2e./b',
  'https://h//a//b', 'https://h/;a=b', 'https://h/~user/', "https://h/'q'",
  // Queries and fragments.
  "https://h/?a='b'&c=\"d\"&e=<f>&g=`h`", "foo://h/?a='b'", 'https://h/?a b#c d',
  'https://h/?ü#ü', 'https://h/?%zz#%zz', 'https://h/#a`b<c>"d e', 'https://h/?{}|^#{}|^',
  'https://h/?#?#', 'https://h/?a#b?c',
  // Non-special and opaque.
  'mailto:someone@example.com', 'MAILTO:A@B', 'data:text/plain,hi there', 'javascript:alert(1)',
  'urn:isbn:0451450523', 'foo:', 'foo:/', 'foo://', 'foo:///', 'foo://h', 'foo://h/p',
  'foo://H.Example/P', 'foo://u:p@h:99/p?q#f', 'foo://h:0/', 'foo://ü/', 'foo://a%20b/',
  'foo://a b/', 'foo://a<b/', 'foo://[::1]:1/', 'foo:/a/../b', 'foo:/.//a', 'foo:a b c',
  'foo:a\u0001b', 'foo:a?b c#d e', 'sc:\\../', 'a1+-.b:x', '1a:x', 'a_b:x', 'a:b:c',
  'foo:/..//x', 'foo://h/./../x', 'foo://h:/x', 'foo://h:x/',
  // File.
  'file:///etc/passwd', 'file://localhost/etc', 'file://LOCALHOST/etc', 'file://host/share',
  'file:/etc', 'file:etc', 'file:C:/x', 'file:///C:/x/../..', 'file:///C|/x', 'file://C:/x',
  'file:\\\\h\\s', 'file:', 'file://', 'file://h:1/',
  // Not URLs.
  '', '   ', 'example.com', '//example.com/a', '/a/b', 'a/b', '?q', '#f', ':', '://h',
  '1https://h/', 'ht tps://h/', 'https//h', 'https:/\\h/x',
  // Controls and spaces at the edges.
  '\u0000https://h/\u001f', ' \u0001 https://h/ \u0020', '\thttps://h/\n', 'ht\ttps://h/',
  'https://h\n.com/',
];

const relative = [
  ['/b', 'https://h/a/c?q#f'], ['b', 'https://h/a/c'], ['./b', 'https://h/a/'],
  ['../b', 'https://h/a/c/d'], ['../../../../b', 'https://h/a/c'], ['?x', 'https://h/a?q#f'],
  ['#x', 'https://h/a?q#f'], ['', 'https://h/a?q#f'], ['//other/x', 'https://h/a'],
  ['\\\\other\\x', 'https://h/a'], ['\\x', 'https://h/a/b'], ['https:x', 'https://h/a/b'],
  ['https:/x', 'https://h/a/b'], ['https://other', 'https://h/a/b'], ['http:x', 'https://h/a'],
  ['https://u@other:444/x', 'https://h/'], ['//u:p@o', 'https://h/'], ['x', 'https://u:p@h:9/a'],
  ['/x', 'https://u:p@h:9/a'], ['..', 'https://h/a/b'], ['.', 'https://h/a/b'],
  ['x?y#z', 'https://h/a/b?q'], ['mailto:x', 'https://h/'], ['x', 'mailto:a@b'],
  ['#x', 'mailto:a@b?c'], ['x', 'foo://h/a/b'], ['//o/p', 'foo://h/a'], ['x', 'file:///a/b'],
  ['/x', 'file:///C:/a'], ['C|/x', 'file:///a/b'], ['?x', 'file:///a'], ['//h/x', 'file:///a'],
  ['  /b  ', 'https://h/a'], ['/a/%2e%2E/b', 'https://h/'], ['HTTPS://X/', 'https://h/'],
  ['h/b', 'https://h/'], ['?', 'https://h/a?q#f'], ['#', 'https://h/a?q#f'],
  ['https://[::1]:443/', 'https://h/'], ['/redirected?to=1', 'https://127.0.0.1:8443/start'],
  ['https://127.0.0.1:8443/next', 'https://127.0.0.1:8443/start'], ['//127.0.0.1:1/', 'https://h/'],
];

function describe(input, base) {
  let u;
  try {
    u = base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    return {input, base, ok: false};
  }
  return {
    input, base, ok: true, href: u.href, protocol: u.protocol, username: u.username,
    password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,
    search: u.search, hash: u.hash,
  };
}

// Combinations of the parts most links are made of.
const schemes = ['https', 'HTTPS', 'http', 'ftp', 'foo'];
const hosts = ['Example.ORG', '10.0.0.1', '[::1]', 'xn--nxasmq6b.com', 'a.b.c'];
const tails = ['', '/', ':8080/x', '/a/../b?c=d#e', '/%7e?%7e#%7e', '//x'];
const combos = [];
for (const s of schemes) for (const h of hosts) for (const t of tails) combos.push(`${s}://${h}${t}`);

const cases = [
  ...absolute.map((i) => describe(i)),
  ...combos.map((i) => describe(i)),
  ...relative.map(([i, b]) => describe(i, b)),
];
fs.writeFileSync(path.join(__dirname, 'url_cases.json'),
    JSON.stringify({node: process.version, cases}, null, 1) + '\n');
console.log(`${cases.length} cases`);
