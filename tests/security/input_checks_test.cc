/*
 * Pins down, mostly by tables, what the checks on typed settings accept: web addresses, the path
 * of a Java program, and extra arguments for the Java machine. The address check returns parsed
 * and normalized parts, while the path and argument checks answer yes or no. The argument filter
 * splits a whole line into pieces and keeps those the single-argument check does not forbid, so
 * the two argument tests belong together: the long tables settle the verdict on one piece, and the
 * filter test settles how pieces are cut. The path test works on real files, folders and links in
 * a temporary folder.
 */
#include "security/input_checks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

TEST(RequireHttpsUrl, AcceptsOnlyHttpsWithHostAndNoCredentials) {
  // Each entry breaks one condition: another scheme, user information before the host (a password
  // with an empty user name counts too), no scheme at all, blank text, or an https address with an
  // empty host.
  const char* refused[] = {
      "http://example.com/",
      "ftp://example.com/",
      "https://user@example.com/",
      "https://:pw@example.com/",
      "https://u:pw@example.com/",
      "/relative/path",
      "example.com",
      "",
      "   ",
      "https:///",
      "file:///etc/passwd",
      "javascript:alert(1)",
  };
  for (const char* t : refused) EXPECT_FALSE(require_https_url(t)) << t;

  // The text has spaces in front and a space plus a no-break space (U+00A0, bytes C2 A0) behind,
  // and all of them must go before parsing. Scheme and host come out in lower case, while path,
  // query and fragment keep theirs because their case can carry meaning.
  auto url = require_https_url("  HTTPS://Example.COM:8443/A?Q=1#F \xC2\xA0");
  // An assertion rather than an expectation, because the lines below dereference the result.
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path(), "/A");
  EXPECT_EQ(url->query, "Q=1");
  EXPECT_EQ(url->fragment, "F");
  EXPECT_EQ(url->href(), "https://example.com:8443/A?Q=1#F");

  // 443 is the default port of https, so writing it out must give the same result as leaving it
  // off: the port field is empty and the rebuilt address has no ":443". Code that needs a number
  // has to supply the default itself.
  auto default_port = require_https_url("https://example.com:443/x");
  ASSERT_TRUE(default_port);
  EXPECT_FALSE(default_port->port);
  EXPECT_EQ(default_port->href(), "https://example.com/x");
}

TEST(IsJavaExecutablePath, ChecksAbsoluteRegularFileNamedJava) {
  testing::TempDir dir;
  // The files are empty, so an accepted path says nothing about the content: the verdict rests on
  // the path, the name and the kind of file. Names match in any letter case, with or without .exe,
  // and javaw counts as well.
  testing::write_file(dir / "JAVA", "");
  testing::write_file(dir / "Javaw.EXE", "");
  testing::write_file(dir / "java.exe", "");
  testing::write_file(dir / "runtime-binary", "");
  testing::write_file(dir / "javac", "");
  // A folder with an accepted name, to show that the name is not enough.
  fs::create_directories(dir / "bin" / "java");
  fs::create_directories(dir / "links");
  // This link and the next differ in letter case alone, so the test needs a file system that tells
  // the two names apart.
  fs::create_symlink(dir / "runtime-binary", dir / "links" / "java");
  fs::create_symlink(dir / "missing", dir / "links" / "JAVA");
  // The target would be accepted under its own name, so a check that resolved the link before
  // looking at the name would wrongly pass this one.
  fs::create_symlink(dir / "JAVA", dir / "links" / "other");

  // Blank text is accepted, so a true result does not mean there is a path to run; a caller has to
  // handle blank separately. White space around a path is ignored, but a slash after the file name
  // and relative paths are refused.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"  \t ", true},
      {(dir / "JAVA").string(), true},
      {"  " + (dir / "Javaw.EXE").string() + "\n", true},
      {(dir / "java.exe").string(), true},
      {(dir / "links" / "java").string(), true},    // link named java to another name
      {(dir / "links" / "other").string(), false},  // the link's own name counts, not the target's
      {(dir / "links" / "JAVA").string(), false},   // dangling link
      {(dir / "bin" / "java").string(), false},     // a folder
      {(dir / "javac").string(), false},
      {(dir / "missing" / "java").string(), false},
      {(dir / "JAVA").string() + "/", false},
      {"java", false},
      {"bin/java", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_java_executable_path(c.text), c.ok) << c.text;
}

TEST(IsForbiddenJvmArg, DenyListTable) {
  // Several entries are near misses of refused ones: "-classpathx", "--module-pathx" and "-pa"
  // show that option names are compared whole, not by their beginning. Others sit beside a refused
  // relative, as "-XX:+HeapDumpOnOutOfMemoryError" does beside "-XX:HeapDumpPath", which picks the
  // file. In "-Xlog:gc::uptime" the output field between the colons is empty, which means standard
  // output. Blank text is not forbidden either, so the splitter must not produce empty pieces.
  const char* allowed[] = {
      "-Xmx4G",
      "-XX:+UseG1GC",
      "-Dfile.encoding=UTF-8",
      "-classpathx",
      "--module-pathx",
      "-",
      "   ",
      "",
      "-Dlog4j2.formatMsgNoLookups=true",
      "-XX:+UnlockExperimentalVMOptions",
      "-pa",
      "-Djava.net.preferIPv4Stack=true",
      // What players tune stays allowed beside the spellings refused below.
      "-Xms2G",
      "-Xss4M",
      "-XX:+UseZGC",
      "-XX:MaxGCPauseMillis=50",
      "-XX:G1NewSizePercent=30",
      "-XX:+AlwaysPreTouch",
      "-XX:+ParallelRefProcEnabled",
      "-Dsun.stdout.encoding=UTF-8",
      "-Dfml.ignorePatchDiscrepancies=true",
      "-Dorg.lwjgl.util.Debug=true",
      "-Dlog4j.skipJansi=true",
      "-Xlog:gc",
      "-Xlog:gc*:stdout:time",
      "-Xlog:gc:stderr",
      "-Xlog:disable",
      "-Dcom.sun.net.ssl.checkRevocation=false",
      // Memory, collector choice and tuning, the logging of the collector to the standard
      // streams, and the one heap dump on running out of memory (its default file is
      // "java_pid<pid>.hprof").
      "-Xmn1G",
      "-XX:MaxMetaspaceSize=512M",
      "-XX:MaxDirectMemorySize=1G",
      "-XX:+UseG1GC",
      "-XX:G1ReservePercent=20",
      "-XX:G1HeapRegionSize=32M",
      "-XX:InitiatingHeapOccupancyPercent=15",
      "-XX:+UseStringDeduplication",
      "-XX:+UseLargePages",
      "-XX:-UseSharedSpaces",
      "-XX:NativeMemoryTracking=summary",
      "-XX:ShenandoahGCMode=iu",
      "-XX:+HeapDumpOnOutOfMemoryError",
      "-XX:HeapDumpGzipLevel=1",
      "-XX:+ExitOnOutOfMemoryError",
      "-XX:+PrintFlagsFinal",
      "-Xshare:auto",
      "-Xlog:gc*:stdout",
      "-Xlog:gc*=info:stderr:uptime,level",
      "-Xlog:gc::uptime",
      "-Xlog",
      "-Djava.awt.headless=false",
      "-Dlog4j2.formatMsgNoLookups=true",
      "-Dforge.logging.console.level=info",
  };
  for (const char* a : allowed) EXPECT_FALSE(is_forbidden_jvm_arg(a)) << a;
  // Letter case and surrounding white space must not help an argument through, hence "-CP",
  // "-DORG.LWJGL.LIBRARYPATH" and " -p ". A piece without a leading "-", such as "x.jar", is
  // refused because the java launcher would take it as the main class, and "@argfile" because it
  // would read more arguments from that file. Log outputs are the reverse: "stdout" passes but
  // "Stdout" does not, since the machine would treat that spelling as a file name.
  // "-Xlog::options.txt" leaves the selection empty and still names a file. An unknown -XX option
  // is refused when its value looks like a path.
  const char* forbidden[] = {
      "-javaagent:x.jar",
      "-XX:OnError=x",
      "-Djava.library.path=/tmp",
      "--module-path=x",
      "-CP",
      "-Jar",
      "x.jar",
      "\xE2\x80\x93Xmx4G",  // en dash instead of "-"
      " -p ",
      "-m",
      "--source",
      "--PATCH-MODULE",
      "-agentlib:jdwp=x",
      "-AgentPath:/x.so",
      "-Xbootclasspath/a:x",
      "-Xrunhprof",
      "-XX:OnOutOfMemoryError=sh",
      "-XX:Flags=.hotspotrc",
      "-XX:VMOptionsFile=f",
      "-XX:SharedArchiveFile=a.jsa",
      "-XX:SharedClassListFile=l",
      "-XX:+EnableDynamicAgentLoading",
      "-XX:+StartAttachListener",
      "-XX:CompileCommandFile=f",
      "--class-path=a",
      "--module=m/c",
      "--upgrade-module-path=x",
      "--patch-module=m=x",
      "--source=17",
      "-Djava.system.class.loader=C",
      "-Djava.security.manager=allow",
      "-Djava.security.policy==p",
      "-Djava.class.path=x",
      "-Dsun.boot.library.path=x",
      "-Djava.ext.dirs=x",
      "-Djava.endorsed.dirs=x",
      "-Djdk.module.main=x",
      "-Dlog4j.configurationFile=x",
      "-Dlog4j2.configurationFile=x",
      "-Dlog4j.configuration=x",
      "-Djdk.attach.allowAttachSelf=true",
      "-Dorg.lwjgl.librarypath=x",
      "-Djna.library.path=x",
      "-Djna.boot.library.path=x",
      "@argfile",
      // Other spellings of the same powers, each seen to reach the game's command line.
      "-Dcom.sun.management.jmxremote",
      "-Dcom.sun.management.jmxremote.port=9010",
      "-Dcom.sun.management.jmxremote.authenticate=false",
      "-Dcom.sun.management.jmxremote.ssl=false",
      "-Dcom.sun.management.config.file=/tmp/m.properties",
      "-Dorg.lwjgl.glfw.libname=/tmp/x.so",
      "-Dorg.lwjgl.opengl.libname=/tmp/x.so",
      "-Dorg.lwjgl.openal.libname=x",
      "-Dorg.lwjgl.system.jemalloc.libname=x",
      "-DORG.LWJGL.LIBRARYPATH=/tmp",
      "-XX:+UnlockDiagnosticVMOptions",
      "-XX:+LogVMOutput",
      "-XX:LogFile=/any/path",
      "-Xlog:gc:file=/tmp/gc.log",
      "-Xlog:gc*:file=gc.log:time",
      "-Xlog:all=trace:/tmp/all.log",
      "-Xloggc:/tmp/gc.log",
      "-XX:ErrorFile=/tmp/err.log",
      "-Dlog4j2.configuration.file=/tmp/l.xml",
      "-Dlog4j2_configurationFile=/tmp/l.xml",
      "-Dlog4j2-configuration-file=/tmp/l.xml",
      "-Dlog4j.configurationFile=/tmp/l.xml",
      "-Dlog4j2.configurationFactory=C",
      "-Dorg.apache.logging.log4j.configurationFile=x",
      "-Djava.security.properties==/tmp/s",
      "-Djava.security.properties=/tmp/s",
      "-DlegacyClassPath=/tmp/a.jar",
      "-DlegacyClassPath.file=/tmp/cp.txt",
      // Native code through JVMCI: a compiler library loaded from a folder the argument names.
      "-XX:+EnableJVMCI",
      "-XX:+UseJVMCICompiler",
      "-XX:+UseJVMCINativeLibrary",
      "-XX:JVMCILibPath=/tmp/lib",
      "-XX:JVMCILibPath=lib",
      "-XX:+EnableJVMCIProduct",
      "-XX:+BootstrapJVMCI",
      "-XX:JVMCINativeLibraryErrorFile=x",
      // Logging set up from a file or a class, libraries and places named by properties.
      "-Djava.util.logging.config.file=x.properties",
      "-Djava.util.logging.config.class=C",
      "-Djava.util.logging.manager=C",
      "-Dlogback.configurationFile=x.xml",
      "-DLOG4J_CONFIGURATION_FILE=x.xml",
      "-Djna.platform.library.path=/tmp",
      "-Djna.boot.library.name=x",
      "-Djna.tmpdir=/tmp",
      "-Djnidispatch.path=/tmp/x.so",
      "-Dorg.lwjgl.system.SharedLibraryExtractPath=/tmp",
      "-Dio.netty.native.workdir=/tmp",
      "-Djava.io.tmpdir=/tmp",
      "-Djava.home=/tmp/jdk",
      "-Djdk.internal.lambda.dumpProxyClasses=out",
      "-Djava.lang.invoke.MethodHandle.DUMP_CLASS_FILES=true",
      "-Djdk.invoke.LambdaMetafactory.dumpProxyClassFiles=true",
      "-Djdk.proxy.ProxyGenerator.saveGeneratedFiles=true",
      // Files written where the value says: class lists, archives, performance data, flight
      // recordings and their repository, heap dumps, error logs, ahead-of-time caches, CRaC
      // images, a heap backed by a file in a folder.
      "-XX:DumpLoadedClassList=options.txt",
      "-XX:ArchiveClassesAtExit=options.txt",
      "-XX:PerfDataSaveFile=options.txt",
      "-XX:+PerfDataSaveToFile",
      "-XX:StartFlightRecording=filename=options.txt",
      "-XX:StartFlightRecording:filename=options.txt",
      "-XX:StartFlightRecording",
      "-XX:FlightRecorderOptions=repository=saves",
      "-XX:FlightRecorderOptions:repository=saves",
      "-XX:+FlightRecorder",
      "-XX:HeapDumpPath=options.txt",
      "-XX:+HeapDumpBeforeFullGC",
      "-XX:+HeapDumpAfterFullGC",
      "-XX:ErrorFile=hs_err.log",
      "-XX:+ErrorFileToStderr",
      "-XX:SharedArchiveConfigFile=x",
      "-XX:ExtraSharedClassListFile=x",
      "-XX:CompilerDirectivesFile=x",
      "-XX:InlineDataFile=x",
      "-XX:ReplayDataFile=x",
      "-XX:PauseAtStartupFile=x",
      "-XX:+DumpSharedSpaces",
      "-XX:+DynamicDumpSharedSpaces",
      "-XX:+AutoCreateSharedArchive",
      "-XX:+RecordDynamicDumpInfo",
      "-XX:AOTCache=x.aot",
      "-XX:AOTCacheOutput=x.aot",
      "-XX:AOTConfiguration=x.conf",
      "-XX:AOTMode=record",
      "-XX:AOTLibrary=x.so",
      "-XX:CRaCCheckpointTo=saves",
      "-XX:CRaCRestoreFrom=saves",
      "-XX:AllocateHeapAt=saves",
      "-XX:CompileCommand=exclude,java/lang/String.indexOf",
      "-XX:SomeFutureOption=C:\\x",
      "-Xshare:dump",
      // Log outputs other than the standard streams spelled exactly as the machine compares them.
      "-Xlog:gc:Stdout",
      "-Xlog:gc:STDERR",
      "-Xlog:gc:gc.log",
      "-Xlog:gc:#2",
      "-Xlog:gc:\"stdout\"",
      "-Xlog:gc:file=\"a:b\"",
      "-Xlog::options.txt",
  };
  // The verdict covers one piece without its neighbours, so an option whose value is a separate
  // word, such as "-m" or "--source", has to be refused on its name alone.
  for (const char* a : forbidden) EXPECT_TRUE(is_forbidden_jvm_arg(a)) << a;
}

TEST(FilterJvmArgs, SplitsAtUnicodeWhiteSpaceAndDropsForbiddenPieces) {
  using V = std::vector<std::string>;
  // Four pieces: "-cp" is dropped as an option and "a.jar" for lacking a leading "-", each on its
  // own account. The pieces around them stay, in their order.
  EXPECT_EQ(filter_jvm_args("-Xmx4G -cp a.jar -XX:+UseG1GC"), (V{"-Xmx4G", "-XX:+UseG1GC"}));
  // The separators are U+00A0 and U+3000, which a split at ASCII white space would leave inside
  // one long piece, hiding the later options from the check.
  EXPECT_EQ(filter_jvm_args("-Xss1M\xC2\xA0-Da=b\xE3\x80\x80-Dc=d"),
            (V{"-Xss1M", "-Da=b", "-Dc=d"}));
  // Quotes do not group words: the text is cut at the spaces inside them and the quote characters
  // stay in the pieces. A value containing a space therefore cannot be passed this way.
  EXPECT_EQ(filter_jvm_args("  -Da=\"x   -Dy\"\t\n"), (V{"-Da=\"x", "-Dy\""}));
  EXPECT_EQ(filter_jvm_args("-Dname=\xD0\xB8\xD0\xBC\xD1\x8F -XX:+UseZGC"),
            (V{"-Dname=\xD0\xB8\xD0\xBC\xD1\x8F", "-XX:+UseZGC"}));  // non-ASCII kept as typed
  EXPECT_EQ(filter_jvm_args(""), V{});
  // U+2028 between spaces is white space too, so the result is an empty list and not a list
  // holding an empty string, which the single-argument check would let through.
  EXPECT_EQ(filter_jvm_args(" \xE2\x80\xA8 "), V{});
}

}  // namespace
}  // namespace veltrin
