// TempDir: a fresh folder below the system temporary folder, removed with everything in it when
// the object goes out of scope. `ScopedEnv` sets or unsets an environment variable for one test.
// Test threads only; not for tests that run in parallel threads with each other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace veltrin::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);
// A file of `size` bytes that takes no room on disk (a hole; it reads as zero bytes); throws when
// the file system cannot hold one.
void write_sparse_file(const std::filesystem::path& p, uint64_t size);

}  // namespace veltrin::testing
