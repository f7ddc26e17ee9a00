/*
 * Sets the fullscreen line of an options.txt and keeps its other lines. update_options_txt reads
 * the file, set_options_txt_value edits the text in memory, and write_and_sync stores it in a
 * temporary file that is renamed over the old one, so a failure before the rename leaves the old
 * file whole.
 */
#include "game/options_txt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_io.h"

namespace veltrin {
namespace {

constexpr std::string_view kKey = "fullscreen:";

// Writes `bytes` to a new or truncated `path`, with `mode` when given, and flushes it to disk.
std::optional<IoError> write_and_sync(const std::filesystem::path& path, std::string_view bytes,
                                      std::optional<mode_t> mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return IoError::from_errno(errno);
  // Takes a ready-made error because close and unlink may change errno.
  auto fail = [&](IoError e) {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  // The mode given to open is cut by the umask and ignored for an existing file, so the wanted
  // bits are set here.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(IoError::from_errno(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(IoError::from_errno(errno));
    if (n == 0) return fail(IoError::custom(IoErrorKind::kWriteZero, "write accepted no bytes"));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(IoError::from_errno(errno));
  // The descriptor must not be closed twice, so this failure does not go through fail.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return IoError::from_errno(err);
  }
  return std::nullopt;
}

}  // namespace

void set_options_txt_value(std::string& text, std::string_view value) {
  size_t line = 0;
  // The key counts only at the start of a line; after a final LF the comparison sees an empty rest
  // and the search then ends.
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
    // The LF stays outside the replaced range: in "fullscreen:false\nlang:en" that range is 0 to
    // 16.
    size_t end = text.find('\n', line);
    text.replace(line, (end == std::string::npos ? text.size() : end) - line, replacement);
    return;
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += replacement;
  text += '\n';
}

std::optional<IoError> update_options_txt(const std::filesystem::path& instance_dir,
                                          bool fullscreen) {
  const std::filesystem::path file = instance_dir / "options.txt";
  std::string text;
  std::optional<mode_t> mode;
  if (auto err = read_whole_file(file, &text)) {
    // Only a missing file counts as empty; after another error, going on would replace the user's
    // settings with a single line.
    if (err->kind != IoErrorKind::kNotFound) return err;
    text.clear();
  } else {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  set_options_txt_value(text, fullscreen ? "true" : "false");
  std::filesystem::path tmp = instance_dir / "options.txt.tmp";
  if (auto err = write_and_sync(tmp, text, mode)) return err;
  if (auto err = rename_file(tmp, file)) {
    ::unlink(tmp.c_str());
    return err;
  }
  return std::nullopt;
}

}  // namespace veltrin
