#include "launch/options_txt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/file_io.h"

namespace veltrin {
namespace {

constexpr std::string_view kKey = "fullscreen:";

// The game or a pack may leave a file of any size there; one past the cap is not the launcher's
// to rewrite.
Error too_large(const std::filesystem::path& file) {
  return io_failure(ErrorKind::kOther, file.string() + " holds more than " +
                                           std::to_string(kOptionsTxtMaxBytes) +
                                           " bytes; left as it is");
}

}  // namespace

void set_options_txt_value(std::string& text, std::string_view value) {
  size_t line = 0;
  while (text.compare(line, kKey.size(), kKey) != 0) {
    size_t lf = text.find('\n', line);
    if (lf == std::string::npos) {
      line = std::string::npos;
      break;
    }
    line = lf + 1;
  }
  std::string replacement(kKey);
  replacement += value;
  if (line != std::string::npos) {
    size_t end = text.find('\n', line);
    text.replace(line, (end == std::string::npos ? text.size() : end) - line, replacement);
    return;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += replacement;
  text += '\n';
}

Status update_options_txt(const std::filesystem::path& instance_dir, bool fullscreen) {
  std::filesystem::path file = instance_dir / "options.txt";
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // One options file shared by several instances through links: the file the link leads to
    // is updated in its own folder and the link stays. A link that leads nowhere, or to
    // something other than a file, is left as it is and nothing is written.
    std::error_code ec;
    file = std::filesystem::canonical(file, ec);
    if (ec) return os_error(ec);
    if (::stat(file.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISREG(st.st_mode)) {
      return io_failure(ErrorKind::kOther,
                        "options.txt leads to " + file.string() + ", which is not a file");
    }
  }
  ReplaceFileOptions options{
      .mode = 0666, .exact_mode = false, .sync = true, .max_bytes = kOptionsTxtMaxBytes};
  Result<std::string> read = read_file_capped(file, kOptionsTxtMaxBytes);
  if (!read && read.error().os_code == EFBIG) return too_large(file);
  if (!read && read.error().kind != ErrorKind::kNotFound) return read.error();
  const bool existed = read.ok();
  std::string text = existed ? std::move(read).value() : std::string();
  if (existed && ::stat(file.c_str(), &st) == 0) {
    options.mode = st.st_mode & 07777;
    options.exact_mode = true;
  }
  set_options_txt_value(text, fullscreen ? "true" : "false");
  if (!within_read_cap(text, options.max_bytes)) return too_large(file);
  return write_file_atomically(file, text, options);
}

}  // namespace veltrin
