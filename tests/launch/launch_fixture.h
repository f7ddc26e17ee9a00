// Test helpers for launches: small jars written by Python's zipfile (optionally with one entry's
// bytes changed afterwards, so its CRC-32 no longer matches) and one that inflates far, and a
// recording stand-in for "java" that answers "-version" like Java 17 and otherwise records its
// arguments, working folder, open descriptors and session. Test threads only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/background_jobs.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace veltrin::launch_testing {

namespace fs = std::filesystem;

struct JarEntry {
  std::string name;
  std::string text;  // the content, unless `from` names a file to take it from
  fs::path from;
};

// Writes a jar (Deflate entries; "stored" ones when `stored`); with `corrupt` the first
// occurrence of `corrupt.first` in the written file becomes `corrupt.second` (same length).
inline void make_jar(const fs::path& out, const std::vector<JarEntry>& entries, bool stored = false,
                     std::pair<std::string, std::string> corrupt = {}) {
  fs::create_directories(out.parent_path());
  std::vector<std::string> args = {
      "-c",
      "import sys, zipfile\n"
      "out, stored, bad, good = sys.argv[1], sys.argv[2] == '1', sys.argv[3], sys.argv[4]\n"
      "method = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(out, 'w') as z:\n"
      "    rest = sys.argv[5:]\n"
      "    for i in range(0, len(rest), 3):\n"
      "        name, text, src = rest[i], rest[i + 1], rest[i + 2]\n"
      "        data = open(src, 'rb').read() if src else text.encode()\n"
      "        z.writestr(zipfile.ZipInfo(name), data, compress_type=method)\n"
      "if bad:\n"
      "    b = open(out, 'rb').read()\n"
      "    assert bad.encode() in b\n"
      "    open(out, 'wb').write(b.replace(bad.encode(), good.encode(), 1))\n",
      out.string(),
      stored ? "1" : "0",
      corrupt.first,
      corrupt.second};
  for (const JarEntry& e : entries) {
    args.push_back(e.name);
    args.push_back(e.text);
    args.push_back(e.from.string());
  }
  Result<CapturedRun> run = run_and_capture("/usr/bin/python3", args);
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->exit_status, 0) << run->err;
}

// A jar whose one native library, "libhuge.so", inflates to `bytes` zeros (written as a stream).
inline void make_inflating_jar(const fs::path& out, uint64_t bytes) {
  fs::create_directories(out.parent_path());
  Result<CapturedRun> run = run_and_capture(
      "/usr/bin/python3", {"-c",
                           "import sys, zipfile\n"
                           "left = int(sys.argv[2])\n"
                           "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                           "    with z.open('linux/libhuge.so', 'w') as w:\n"
                           "        while left:\n"
                           "            n = min(left, 1 << 20)\n"
                           "            w.write(bytes(n))\n"
                           "            left -= n\n",
                           out.string(), std::to_string(bytes)});
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->exit_status, 0) << run->err;
}

// The recording "java": <dir>/bin/java. A launch leaves <dir>/record/args (the arguments, each
// ended by NUL), cwd, fds (`ls -l` of its descriptors) and sid (its session id), and writes one
// line to each output stream.
inline fs::path make_recording_java(const fs::path& dir) {
  const fs::path java = dir / "bin" / "java";
  const fs::path rec = dir / "record";
  fs::create_directories(rec);
  testing::write_file(java,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -version ]; then\n"
                      "  echo 'openjdk version \"17.0.9\" 2023-10-17' >&2\n"
                      "  exit 0\n"
                      "fi\n"
                      "rec='" +
                          rec.string() +
                          "'\n"
                          "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$rec/args\"\n"
                          "pwd > \"$rec/cwd\"\n"
                          "ls -l /proc/$$/fd > \"$rec/fds\" 2>&1\n"
                          "cut -d' ' -f6 /proc/$$/stat > \"$rec/sid\"\n"
                          "echo 'game says hello on stdout'\n"
                          "echo 'game says hello on stderr' >&2\n");
  ::chmod(java.c_str(), 0755);
  return java;
}

// Waits until the launch log holds all the game wrote: the job that keeps it (launch/launch_log.h)
// ends once the game and its children have closed their output.
inline void wait_for_launch_log() {
  EXPECT_TRUE(BackgroundJobs::wait_all_idle(std::chrono::seconds(120)));
}

// The recorded arguments (program not included); empty when the stand-in never ran a game.
inline std::vector<std::string> recorded_args(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir / "record" / "args")) return out;
  std::string raw = testing::read_file(dir / "record" / "args");
  size_t start = 0;
  for (size_t nul = raw.find('\0'); nul != std::string::npos; nul = raw.find('\0', start)) {
    out.push_back(raw.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

}  // namespace veltrin::launch_testing
