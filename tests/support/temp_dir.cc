/*
 * Gives tests throwaway folders, temporary environment changes and whole-file reads and writes.
 * Both classes act in the constructor and undo it in the destructor, so nested objects must unwind
 * in reverse order.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltrin::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltrin-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl holds the real name only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, since setenv may invalidate getenv's pointer.
  if (const char* old = getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

void write_sparse_file(const std::filesystem::path& p, uint64_t size) {
  // Emptied first, so that growing the file leaves nothing but a hole.
  write_file(p, "");
  if (::truncate(p.c_str(), static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot make a sparse file at " + p.string());
  }
}

}  // namespace veltrin::testing
