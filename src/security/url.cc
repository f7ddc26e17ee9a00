/*
 * Turns text into a `Url` and back, with a state machine for parsing and free helpers for hosts,
 * path segments and percent-encoding. `parse_url` strips the input and hands it to
 * `UrlStateMachine`, whose `run` feeds one byte at a time, then kEof, to the member for the
 * current state; those members share a buffer, a movable position and the `Url` being filled. Host
 * text gathered in the buffer goes through `parse_host`, which brings the different spellings of
 * an IP address to one form. The scheme is set before any other part, because `special()` decides
 * which characters separate the parts. `href` joins the stored parts without encoding them again.
 */
#include "security/url.h"

#include <unicode/uidna.h>

#include <array>
#include <memory>

namespace veltrin {
namespace {

// Outside 0 to 255, the range the readers produce from unsigned bytes, so the end of input cannot
// be mistaken for a real byte, not even 0xFF.
constexpr int kEof = -1;

// ASCII ranges only, whatever the locale. Taking an int lets callers pass kEof, which falls in
// none of the ranges.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs `is_hex(c)` to hold; the last line takes whatever is left to be "A" to "F".
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly, so the scheme has to be lower-case by now; the scheme states lower each
// character as they collect it.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// The percent-encode sets; each includes the previous one's members where the standard says so.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Judges single bytes. The first test puts controls, DEL and each byte of a multi-byte UTF-8
// character in every set, so "é" becomes "%C3%A9". "%" is in no set: escapes already in the input
// are kept as written, not escaped twice.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    // Not a superset of the fragment set: "#" comes in, since it would end the query, and the
    // backquote stays out.
    case EncodeSet::kQuery:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(b, EncodeSet::kQuery) || b == '\'';
    case EncodeSet::kPath:
      // "^" stays as it is, as in the browsers' and Node's parsers.
      return in_set(b, EncodeSet::kQuery) || b == '?' || b == '`' || b == '{' || b == '}';
    case EncodeSet::kUserinfo:
      return in_set(b, EncodeSet::kPath) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return false;
}

// Appends to `out`, so a caller can build a component byte by byte. A space (0x20) in the set
// gives "%", "2", "0".
void encode_byte(unsigned char b, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b, set)) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += static_cast<char>(b);
  }
}

// Makes one pass and never looks at its own output: "%2541" becomes "%41", not "A". A "%" without
// two hex digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds the remaining controls, DEL and "%". Domains are percent-decoded once before this test, so
// a "%" seen here is a stray one or the rest of a double escape ("%2531" decodes to "%31"), and
// the host is refused.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// --- IPv4 ----------------------------------------------------------------------------------

// Parses one dotted part ("0x1f", "017", "9"). Values beyond 2^32 are capped; they fail later.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  // An empty part is no number, which is what makes "1..2" fail.
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    // A bare "0x" leaves no digits to read and comes out as 0.
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    // The size test above keeps a lone "0" decimal. Any longer part with a leading zero is octal,
    // so "010" is 8 and "08" fails at the digit 8.
    in.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if ((radix == 10 && is_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    // Capping on each turn keeps the next multiplication far inside 64 bits, however long the part
    // is. The cap still lies above 2^32, the largest limit in `parse_ipv4`, so a capped value is
    // refused there.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Returns at least one part, even for an empty text, so callers may use `back()` unchecked. A
// trailing dot gives a last empty part: "a." splits into "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host has to be an IPv4 address. After a true result `parse_host` fails the
// host if `parse_ipv4` does, and never falls back to a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    // All digits is enough, even where `parse_ipv4_number` refuses the part: "a.09" counts as
    // ending in a number and is then rejected, not kept as a name.
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each number but the last stands for exactly one byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

std::string serialize_ipv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

// --- IPv6 ----------------------------------------------------------------------------------

// The character at `i` of an address, or kEof past its end.
int ipv6_char_at(std::string_view in, size_t i) {
  return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof;
}

// The dotted IPv4 tail of an IPv6 address, from `p` to the end, written into the next two pieces
// from `piece` on. False when it is no such tail.
bool read_ipv6_ipv4_tail(std::string_view in, size_t p, std::array<uint16_t, 8>& address,
                         int& piece) {
  auto at = [&](size_t i) { return ipv6_char_at(in, i); };
  // The tail fills two pieces, so it can start at index 6 at the latest; this also keeps the
  // writes below inside the array.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (at(p) != kEof) {
    // -1 means no digit read yet, which tells a first "0" from a leading zero: "0" is accepted,
    // "01" is refused.
    int ipv4_piece = -1;
    if (numbers_seen > 0) {
      if (at(p) != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (!is_digit(at(p))) return false;
    while (is_digit(at(p))) {
      int number = at(p) - '0';
      if (ipv4_piece == -1) {
        ipv4_piece = number;
      } else if (ipv4_piece == 0) {
        return false;
      } else {
        ipv4_piece = ipv4_piece * 10 + number;
      }
      if (ipv4_piece > 255) return false;
      ++p;
    }
    // Two numbers share a piece, and the first is shifted up when the second arrives: 192 then 168
    // gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The piece has to start at zero for this.
    address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

// Moves the pieces written after the "::" at `compress` to the end of the address.
void expand_ipv6_compression(std::array<uint16_t, 8>& address, int piece, int compress) {
  // "::1" arrives with address[1] = 1, `piece` 2 and `compress` 1, so one swap with address[7]
  // leaves seven zeros and a 1. Going from the last piece down keeps the order when the old and
  // new places overlap.
  int swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[piece], address[compress + swaps - 1]);
    --piece;
    --swaps;
  }
}

// Fills `address` from the left and notes in `compress` where a "::" stood; the pieces after it
// are moved into place at the end. Takes the text without its brackets.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return ipv6_char_at(in, i); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" uses up one piece, left at zero, so `compress` is the index right after it and a
    // "::" stands for at least one zero piece.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Comes before any write of this turn, so a ninth piece is refused and `address[piece]` stays
    // in bounds.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave the number of zeros in each gap undefined.
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // The digits just read as hex were really the first decimal number of an IPv4 tail, so the
      // tail is read again from `p - length`.
      if (length == 0 || !read_ipv6_ipv4_tail(in, p - length, address, piece)) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single trailing ":". "1::" gets past this because its second ":" is still there,
      // and the next turn reads it as the compression.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Fewer than eight pieces are fine only with a "::" to fill the gap.
    expand_ipv6_compression(address, piece, compress);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // The piece before the run has already written its ":", so one more completes the "::"; at
      // index 0 there is no such piece. 1:0:0:0:0:0:0:8 is written "1:", ":", "8".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // Runs at least once, so a zero piece outside the compressed run prints "0"; stopping at zero
    // leaves out leading zeros.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- domains -------------------------------------------------------------------------------

bool needs_uts46(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> uts46_to_ascii(const std::string& domain) {
  struct Closer {
    void operator()(UIDNA* p) const { uidna_close(p); }
  };
  UErrorCode status = U_ZERO_ERROR;
  // The holder closes the ICU handle on each way out of this function.
  std::unique_ptr<UIDNA, Closer> idna(uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n =
        uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs in `n`, so the second attempt gets a buffer of
    // that size plus one byte. A second overflow ends in none.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // Hyphen placement and DNS length limits are not checked by URL parsing.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU reports faults in the name through `info.errors` while `status` still shows success, so
    // both have to be checked.
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Gives the lower-case ASCII form of a percent-decoded domain, or none when it is empty, fails UTS
// #46 or holds a forbidden byte.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  std::string result;
  if (needs_uts46(domain)) {
    auto r = uts46_to_ascii(domain);
    if (!r) return std::nullopt;
    result = std::move(*r);
  } else {
    result = domain;
    for (char& c : result) c = lower(c);
  }
  if (result.empty()) return std::nullopt;
  // Has to follow the mapping, which can turn a non-ASCII character into a forbidden ASCII one, as
  // a full-width slash into "/".
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

// Takes the host alone, without port or user info. A leading "[" means IPv6 for every scheme;
// otherwise `is_opaque`, set for schemes that are not special, chooses between a host kept nearly
// as written and a domain or IPv4 address.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::nullopt;
    return serialize_ipv6(*a);
  }
  // No decoding, lower-casing or IPv4 reading here: "%" passes, and an empty input gives an empty
  // host.
  if (is_opaque) {
    std::string out;
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
      encode_byte(static_cast<unsigned char>(c), EncodeSet::kC0Control, out);
    }
    return out;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

// --- path helpers --------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}
// The character after the letter pair has to end the segment: "C:/x" and "C|" match, "C:x" does
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The escaped spellings are needed because path segments are compared without being decoded, and
// the path encode set leaves "%" alone.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Removes the last segment for "..", but a file URL whose path is only a drive such as "C:" keeps
// it. An empty path stays empty, so surplus ".." segments have no effect.
void shorten_path(Url& url) {
  auto& path = url.path_segments;
  if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
    return;
  }
  if (!path.empty()) path.pop_back();
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string strip_url_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  return input;
}

// The URL standard's basic parser: one member per state, named after it, so each can be checked
// against the standard's step of the same name. `p_` is the position of the character `c` a state
// reads; a state moves it back (so the next state reads the same character) or on as the standard
// says. The states that return a bool return false for input that is not a valid URL.
class UrlStateMachine {
 public:
  // `base` may be null and is held by pointer, so it has to outlive `run`. An object serves for
  // one run, which moves `url_` out.
  UrlStateMachine(std::string input, const Url* base)
      : input_(std::move(input)), n_(static_cast<ptrdiff_t>(input_.size())), base_(base) {}

  std::optional<Url> run() {
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      if (!step(c)) return std::nullopt;
      if (c == kEof && p_ >= n_) break;
    }
    return std::move(url_);
  }

 private:
  int at(ptrdiff_t i) const {
    return i >= 0 && i < n_ ? static_cast<unsigned char>(input_[i]) : kEof;
  }
  // The input after the current character.
  std::string_view remaining() const {
    // At the end of input `substr` would be given a position past the size and throw, hence the
    // test.
    return p_ + 1 < n_ ? std::string_view(input_).substr(p_ + 1) : std::string_view();
  }
  // The input from the current character on.
  std::string_view from_here() const { return std::string_view(input_).substr(p_); }
  // Reads `url_.scheme`, so its answer holds only once the scheme has been set.
  bool special() const { return url_.is_special(); }
  // A character that ends the authority, host or port of the URL being read.
  bool ends_host(int c) const {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
  }
  void start_query() {
    // An empty string, not none, records that a "?" was there. The query state writes through
    // `*url_.query` and is entered only from here, so the value is present by then;
    // `start_fragment` does the same for the fragment.
    url_.query = "";
    state_ = State::kQuery;
  }
  void start_fragment() {
    url_.fragment = "";
    state_ = State::kFragment;
  }
  void copy_base_authority() {
    // Needs a base. The relative states that call this are entered only after `scheme` or
    // `no_scheme` has checked for one.
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }
  // The buffer parsed as the URL's host, then emptied.
  bool take_host(bool is_opaque) {
    auto host = parse_host(buffer_, is_opaque);
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  // Handles one character in the current state. False stops `run` with no URL.
  bool step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        scheme_start(c);
        return true;
      case State::kScheme:
        scheme(c);
        return true;
      case State::kNoScheme:
        return no_scheme(c);
      case State::kSpecialRelativeOrAuthority:
        special_relative_or_authority(c);
        return true;
      case State::kPathOrAuthority:
        path_or_authority(c);
        return true;
      case State::kRelative:
        relative(c);
        return true;
      case State::kRelativeSlash:
        relative_slash(c);
        return true;
      case State::kSpecialAuthoritySlashes:
        special_authority_slashes(c);
        return true;
      case State::kSpecialAuthorityIgnoreSlashes:
        special_authority_ignore_slashes(c);
        return true;
      case State::kAuthority:
        return authority(c);
      case State::kHost:
        return host(c);
      case State::kPort:
        return port(c);
      case State::kFile:
        file(c);
        return true;
      case State::kFileSlash:
        file_slash(c);
        return true;
      case State::kFileHost:
        return file_host(c);
      case State::kPathStart:
        path_start(c);
        return true;
      case State::kPath:
        path(c);
        return true;
      case State::kOpaquePath:
        opaque_path(c);
        return true;
      case State::kQuery:
        query(c);
        return true;
      case State::kFragment:
        fragment(c);
        return true;
    }
    return true;
  }

  void scheme_start(int c) {
    if (is_alpha(c)) {
      buffer_ += lower(static_cast<char>(c));
      state_ = State::kScheme;
    } else {
      state_ = State::kNoScheme;
      --p_;
    }
  }

  void scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += lower(static_cast<char>(c));
    } else if (c == ':') {
      url_.scheme = buffer_;
      buffer_.clear();
      if (url_.scheme == "file") {
        state_ = State::kFile;
      } else if (special() && base_ && base_->scheme == url_.scheme) {
        state_ = State::kSpecialRelativeOrAuthority;
      } else if (special()) {
        state_ = State::kSpecialAuthoritySlashes;
      } else if (remaining().starts_with("/")) {
        state_ = State::kPathOrAuthority;
        ++p_;
      } else {
        url_.opaque_path = true;
        // The opaque path lives in segment 0, which has to exist before `opaque_path` appends to
        // it.
        url_.path_segments.assign(1, std::string());
        state_ = State::kOpaquePath;
      }
    } else {
      // No scheme after all: start over from the first character.
      buffer_.clear();
      state_ = State::kNoScheme;
      // The increment in `run` turns this into position 0.
      p_ = -1;
    }
  }

  bool no_scheme(int c) {
    // Without a base a text with no scheme is not a URL. An opaque base has no segments to resolve
    // against, so only "#..." works with it, keeping its path and query.
    if (!base_ || (base_->opaque_path && c != '#')) return false;
    if (base_->opaque_path && c == '#') {
      url_.scheme = base_->scheme;
      url_.opaque_path = true;
      url_.path_segments = base_->path_segments;
      url_.query = base_->query;
      start_fragment();
    } else if (base_->scheme != "file") {
      state_ = State::kRelative;
      --p_;
    } else {
      state_ = State::kFile;
      --p_;
    }
    return true;
  }

  void special_relative_or_authority(int c) {
    if (c == '/' && remaining().starts_with("/")) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      ++p_;
    } else {
      state_ = State::kRelative;
      --p_;
    }
  }

  void path_or_authority(int c) {
    if (c == '/') {
      state_ = State::kAuthority;
    } else {
      state_ = State::kPath;
      --p_;
    }
  }

  void relative(int c) {
    // Comes first because `special()` on the next line depends on it.
    url_.scheme = base_->scheme;
    if (c == '/' || (special() && c == '\\')) {
      state_ = State::kRelativeSlash;
      return;
    }
    // An empty reference ends with what is copied here: the base's authority, path and query, but
    // not its fragment. "?q" then replaces the query, and "#f" keeps it.
    copy_base_authority();
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      // Drops the base's last segment before the new ones are added: "c" against a path "/a/b"
      // gives "/a/c".
      shorten_path(url_);
      state_ = State::kPath;
      --p_;
    }
  }

  void relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) {
      state_ = State::kSpecialAuthorityIgnoreSlashes;
    } else if (c == '/') {
      state_ = State::kAuthority;
    } else {
      // One leading slash keeps the base's authority but not its path, so the segments start out
      // empty.
      copy_base_authority();
      state_ = State::kPath;
      --p_;
    }
  }

  void special_authority_slashes(int c) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
    // Missing slashes are tolerated: for "https:/h" the position steps back, the next state skips
    // the one slash and "h" becomes the host.
    if (c == '/' && remaining().starts_with("/")) {
      ++p_;
    } else {
      --p_;
    }
  }

  void special_authority_ignore_slashes(int c) {
    if (c != '/' && c != '\\') {
      state_ = State::kAuthority;
      --p_;
    }
  }

  bool authority(int c) {
    if (c == '@') {
      // An earlier "@" turns out to belong to the user info. In "a@b@h" the first "@" stores "a";
      // the second finds "b", makes it "%40b" and leaves the user name "a%40b". The host is what
      // follows the last "@".
      if (at_sign_seen_) buffer_.insert(0, "%40");
      at_sign_seen_ = true;
      for (char ch : buffer_) {
        // Only the first ":" splits name from password; later ones are encoded as "%3A" into the
        // password.
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        encode_byte(static_cast<unsigned char>(ch), EncodeSet::kUserinfo,
                    password_token_seen_ ? url_.password : url_.username);
      }
      buffer_.clear();
    } else if (ends_host(c)) {
      if (at_sign_seen_ && buffer_.empty()) return false;
      // The host is read again from its first character.
      p_ -= static_cast<ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::kHost;
    } else {
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool host(int c) {
    // Inside brackets ":" separates IPv6 pieces and does not start a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty() || !take_host(!special())) return false;
      state_ = State::kPort;
    } else if (ends_host(c)) {
      --p_;
      if (special() && buffer_.empty()) return false;
      if (!take_host(!special())) return false;
      state_ = State::kPathStart;
    } else {
      if (c == '[') inside_brackets_ = true;
      if (c == ']') inside_brackets_ = false;
      buffer_ += static_cast<char>(c);
    }
    return true;
  }

  bool port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    if (!ends_host(c)) return false;
    if (!buffer_.empty()) {
      uint32_t number = 0;
      for (char d : buffer_) {
        number = number * 10 + static_cast<uint32_t>(d - '0');
        // Testing after each digit keeps `number` from overflowing on long input; leading zeros do
        // no harm.
        if (number > 65535) return false;
      }
      if (default_port_for_scheme(url_.scheme) == number) {
        url_.port.reset();
      } else {
        url_.port = static_cast<uint16_t>(number);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --p_;
    return true;
  }

  void file(int c) {
    url_.scheme = "file";
    url_.host = "";
    if (c == '/' || c == '\\') {
      state_ = State::kFileSlash;
      return;
    }
    if (!base_ || base_->scheme != "file") {
      state_ = State::kPath;
      --p_;
      return;
    }
    url_.host = base_->host;
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      url_.query.reset();
      if (!starts_with_windows_drive_letter(from_here())) {
        shorten_path(url_);
      } else {
        url_.path_segments.clear();
      }
      state_ = State::kPath;
      --p_;
    }
  }

  void file_slash(int c) {
    if (c == '/' || c == '\\') {
      state_ = State::kFileHost;
      return;
    }
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_here()) && !base_->path_segments.empty() &&
          is_normalized_windows_drive_letter(base_->path_segments[0])) {
        url_.path_segments.push_back(base_->path_segments[0]);
      }
    }
    state_ = State::kPath;
    --p_;
  }

  bool file_host(int c) {
    if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
      buffer_ += static_cast<char>(c);
      return true;
    }
    --p_;
    if (is_windows_drive_letter(buffer_)) {
      // The drive letter quirk: the buffer carries over into the path.
      state_ = State::kPath;
      return true;
    }
    if (buffer_.empty()) {
      url_.host = "";
    } else {
      // False asks for a domain or an IP address: "file" is a special scheme, so its host is never
      // opaque.
      if (!take_host(false)) return false;
      if (*url_.host == "localhost") url_.host = "";
    }
    state_ = State::kPathStart;
    return true;
  }

  void path_start(int c) {
    if (special()) {
      state_ = State::kPath;
      if (c != '/' && c != '\\') --p_;
    } else if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      state_ = State::kPath;
      if (c != '/') --p_;
    }
  }

  void path(int c) {
    const bool slash = c == '/' || (special() && c == '\\');
    if (!(c == kEof || slash || c == '?' || c == '#')) {
      encode_byte(static_cast<unsigned char>(c), EncodeSet::kPath, buffer_);
      return;
    }
    // The buffer holds one finished segment here. A dot segment at the end leaves an empty segment
    // behind to keep the closing slash: "/a/b/.." drops "b", adds "" and is written "/a/";
    // "/a/../b" adds nothing extra and is "/b".
    if (is_double_dot(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path_segments.emplace_back();
    } else if (is_single_dot(buffer_) && !slash) {
      url_.path_segments.emplace_back();
    } else if (!is_single_dot(buffer_)) {
      if (url_.scheme == "file" && url_.path_segments.empty() && is_windows_drive_letter(buffer_)) {
        // Only the first segment of a file path counts as a drive, so "C|" becomes "C:" there;
        // `shorten_path` recognises only the form with ":".
        buffer_[1] = ':';
      }
      url_.path_segments.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    }
  }

  void opaque_path(int c) {
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != kEof) {
      encode_byte(static_cast<unsigned char>(c), EncodeSet::kC0Control, url_.path_segments[0]);
    }
  }

  void query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return;
    }
    const auto set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
    // The query is gathered raw and encoded in one go at "#" or the end. The two sets differ in
    // the single quote, which is escaped only for special schemes.
    for (char ch : buffer_) encode_byte(static_cast<unsigned char>(ch), set, *url_.query);
    buffer_.clear();
    if (c == '#') start_fragment();
  }

  void fragment(int c) {
    if (c != kEof) {
      encode_byte(static_cast<unsigned char>(c), EncodeSet::kFragment, *url_.fragment);
    }
  }

  // `n_` is initialised from `input_`, so `input_` has to be declared before it.
  const std::string input_;
  const ptrdiff_t n_;
  const Url* const base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  ptrdiff_t p_ = 0;
  // Kept between calls because `authority` sees one character at a time and a later "@" has to
  // know what came before.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

// Gives none for "file" too, so `port` keeps any number for schemes without a default.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::path() const {
  if (opaque_path) return path_segments.empty() ? std::string() : path_segments[0];
  std::string out;
  for (const auto& s : path_segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Parts go out as stored, already encoded. A host that is present but empty still writes "//", and
// an empty query or fragment still writes its "?" or "#".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  // Without a host, a path starting with an empty segment would begin with "//" and be read back
  // as an authority. For the segments "" and "x" this writes "foo:/.//x", and parsing that drops
  // the "." again.
  if (!host && !opaque_path && path_segments.size() > 1 && path_segments[0].empty()) out += "/.";
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// `base` is used only during the call; the result holds copies of what it takes from it.
std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  return UrlStateMachine(strip_url_input(raw), base).run();
}

}  // namespace veltrin
