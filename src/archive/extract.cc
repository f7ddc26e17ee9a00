/*
 * Unpacks a downloaded pack archive, ZIP or RAR, into a folder and finds the pack's root in it.
 * The entry point tells the kind by the first bytes, clears the old stamp, runs one of the two
 * extractors and writes the stamp last. Both extractors plan each entry's target the same way and
 * check the disk room before writing. RAR members are then read in sequence, while ZIP entries are
 * shared among threads where that is possible. When opening or unpacking the archive fails, an
 * extraction folder made by this call is removed.
 */
#include "archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "archive/rar_reader.h"
#include "archive/zip_reader.h"
#include "core/file_io.h"
#include "core/io_error.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "core/worker_group.h"
#include "core/write_back.h"
#include "platform/disk_space.h"

namespace veltrin {
namespace fs = std::filesystem;

namespace {

constexpr size_t kZipBuffer = size_t{256} * 1024;
constexpr size_t kRarBuffer = size_t{8} * 1024;
constexpr unsigned kMaxZipWorkers = 8;
// Larger than any entry index, so no entry is skipped before a failure and the first failure
// always counts as lower.
constexpr size_t kNoFailure = std::numeric_limits<size_t>::max();

// A file of the extraction that cannot be created or written (a full disk, most often).
constexpr std::string_view kCannotUnpack = "Не удалось распаковать сборку";
Error unpack_failure(const Error& cause, const fs::path& target) {
  return file_failure(kCannotUnpack, cause, target);
}

// The downloaded archive cannot be opened or read.
constexpr std::string_view kCannotReadArchive = "Не удалось прочитать скачанный архив сборки";

// Created, or truncated when present, for writing only, mode 0666 before the umask.
Result<UniqueFd> create_file(const fs::path& p) { return open_fd(p, O_WRONLY | O_CREAT | O_TRUNC); }

// A folder that already exists is no failure, so entries can ask for the same parents again.
Status make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return file_failure(kCannotUnpack, os_error(ec), p);
  return ok_status();
}

// Where one entry goes: its safe relative path (none: passed over) and whether it is a folder.
// ---- ZIP

// Writes one opened entry. With `make_parents` false the folders already exist.
Status write_zip_entry(ZipEntryReader& entry, const EntryPlan& plan, const fs::path& dir,
                       std::vector<char>& buf, bool make_parents) {
  if (!plan.rel) return ok_status();
  const fs::path target = dir / *plan.rel;
  if (plan.dir) return make_parents ? make_dirs(target) : ok_status();
  if (make_parents) {
    Status made = make_dirs(target.parent_path());
    if (!made) return made;
  }
  Result<UniqueFd> out = create_file(target);
  if (!out) return unpack_failure(out.error(), target);
  for (;;) {
    Result<size_t> n = entry.read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0) break;
    // errno must be read at once, before another call can change it.
    if (!write_all(out->get(), buf.data(), *n)) return unpack_failure(os_error(errno), target);
  }
  file_complete(out->get(), target);
  // Some file systems report a failed write only at close, so this result counts like that of a
  // write.
  if (Status closed = out->close(); !closed) return unpack_failure(closed.error(), target);
  return ok_status();
}

// The reference order: entry by entry, each opened, named, and written before the next.
Status extract_zip_in_order(const ZipReader& zip, const fs::path& dir, ProgressSink& progress) {
  const size_t count = zip.entry_count();
  std::vector<char> buf(kZipBuffer);
  for (size_t i = 0; i < count; ++i) {
    progress.step(i, count);
    // Opened even if its name will be passed over, so an entry that cannot be opened ends the
    // extraction here just as it does in the threaded path.
    Result<ZipEntryReader> entry = zip.open_entry(i);
    if (!entry) return entry.error();
    const ZipEntry& e = zip.entry(i);
    Status written = write_zip_entry(*entry, plan_entry(e.name, e.is_dir), dir, buf, true);
    if (!written) return written;
  }
  progress.step(count, count);
  return ok_status();
}

// Every folder the entries need, made in order (parents first). False when one cannot be made;
// the in-order extraction then meets that failure at its own entry.
bool make_folders_first(const fs::path& dir, const std::unordered_set<std::string>& folders) {
  std::vector<std::string> sorted(folders.begin(), folders.end());
  std::sort(sorted.begin(), sorted.end());  // a parent is a prefix, so it sorts first
  for (const std::string& f : sorted) {
    const fs::path p = dir / f;
    if (::mkdir(p.c_str(), 0777) == 0) continue;
    struct stat st {};
    // errno is tested before stat can change it. An existing folder, or a link to one, will do; a
    // file in its place will not.
    if (errno != EEXIST || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Works in two passes. The first only plans, so that the room needed and any colliding targets are
// known before an entry is written; the second writes, threaded or in order.
Status extract_zip(const ZipReader& zip, const fs::path& dir, ProgressSink& progress) {
  const size_t count = zip.entry_count();
  std::vector<EntryPlan> plans(count);
  std::unordered_set<std::string> files, folders;
  bool collide = false;
  size_t file_entries = 0;
  DiskRoom room(dir);
  for (size_t i = 0; i < count; ++i) {
    const ZipEntry& e = zip.entry(i);
    plans[i] = plan_entry(e.name, e.is_dir);
    if (!plans[i].rel) continue;
    const std::string& rel = *plans[i].rel;
    add_parent_folders(rel, folders);
    if (plans[i].dir) {
      folders.insert(rel);
    } else {
      ++file_entries;
      room.add_file(e.uncompressed_size);
      if (!files.insert(rel).second) collide = true;
    }
  }
  // Distinct paths are counted here, not entries: "a/b/x" and "a/y" make 2 files and 2 folders,
  // "a" and "a/b".
  room.add_entries(files.size(), folders.size());
  if (Status fits = room.check(kPackRoomWords); !fits) return fits;
  // Catches a path needed both as a file and as a folder, as with the entries "a" and "a/b".
  for (const std::string& f : files)
    if (folders.count(f) != 0) collide = true;

  // No more threads than file entries: 3 files on a 16-thread machine get 3. hardware_concurrency
  // may return 0 when the number is unknown, hence the floor of 1. Without file entries the result
  // is 0, and the in-order path makes the folders.
  const unsigned workers = unsigned(
      std::min<size_t>({size_t(kMaxZipWorkers),
                        size_t(std::max(1u, std::thread::hardware_concurrency())), file_entries}));
  // Colliding targets depend on the order of writes: those archives go entry by entry.
  if (collide || workers <= 1 || !make_folders_first(dir, folders))
    return extract_zip_in_order(zip, dir, progress);

  // Largest entries first, so no big entry starts last and holds up the end.
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  // Entries that write no file weigh 0 and land at the end, beside empty files. File sizes 10, 300
  // and 20 give the order 1, 2, 0.
  const auto weight = [&](size_t i) {
    return plans[i].rel && !plans[i].dir ? zip.entry(i).uncompressed_size : 0;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return weight(a) > weight(b); });

  // `next` is a position in `order`, while `lowest_failure` is an archive index; comparing one
  // with the other would skip the wrong entries.
  std::atomic<size_t> next{0}, finished{0}, lowest_failure{kNoFailure};
  std::mutex failure_mu;
  Error failure;  // guarded by failure_mu: the error of entry `lowest_failure`
  // Run by every thread, the calling one included. `zip` and `progress` are shared, so open_entry
  // and step must allow concurrent calls; the buffer and the entry stream belong to one thread.
  const auto work = [&] {
    std::vector<char> buf(kZipBuffer);
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= order.size()) return;
      const size_t i = order[k];
      // An entry after a failed one would never be reached in order.
      if (i > lowest_failure.load()) continue;
      progress.step(finished.load(), count);
      Result<ZipEntryReader> entry = zip.open_entry(i);
      Status written =
          entry ? write_zip_entry(*entry, plans[i], dir, buf, false) : Status(entry.error());
      if (written) {
        finished.fetch_add(1);
        continue;
      }
      std::lock_guard lock(failure_mu);
      // Compared again under the lock, as another thread may have recorded a lower entry
      // meanwhile. If entry 7 fails first and entry 3 later, 3 replaces it: entries below the
      // recorded one still run, so the lowest failure is the one reported.
      if (i < lowest_failure.load()) {
        lowest_failure = i;
        failure = written.error();
      }
    }
  };
  {
    WorkerGroup threads("распаковку");
    for (unsigned t = 1; t < workers; ++t)
      if (!threads.start(work)) break;  // fewer threads do the same work
    // The calling thread is the first worker, which is why the loop above starts at 1. Even if no
    // thread starts, every entry is handled.
    work();
    threads.join();
  }
  // The workers are joined by now, so `failure` can be read without the lock.
  if (lowest_failure.load() != kNoFailure) return failure;
  progress.step(count, count);
  return ok_status();
}

// ---- RAR

Status extract_rar(const fs::path& archive, const fs::path& dir, ProgressSink& progress) {
  auto opened = RarReader::open(archive);
  if (!opened) return make_error(rar_error(opened.error()), opened.error().detail);
  RarReader& rar = **opened;
  const size_t count = rar.member_count();
  if (count == 0) return make_error("RAR пустой");
  // The header scan gives every member's size up front; the reader holds each member to it.
  DiskRoom room(dir);
  std::unordered_set<std::string> files, folders;
  for (const RarScanMember& m : rar.scan().members) {
    const EntryPlan plan = plan_entry(m.name, m.is_dir);
    if (!plan.rel) continue;
    add_parent_folders(*plan.rel, folders);
    if (plan.dir) {
      folders.insert(*plan.rel);
    } else {
      room.add_file(m.size);
      files.insert(*plan.rel);
    }
  }
  room.add_entries(files.size(), folders.size());
  if (Status fits = room.check(kPackRoomWords); !fits) return fits;
  std::vector<char> buf(kRarBuffer);
  const auto skip = [&]() -> Status {
    Status skipped = rar.skip();
    if (!skipped) return make_error(rar_error(skipped.error()), skipped.error().detail);
    return ok_status();
  };
  // Each member must be read to its end or skipped before the next header is asked for. Since the
  // order is the archive's, a file named twice is truncated and written again, and the later one
  // stays.
  for (size_t i = 0; i < count; ++i) {
    progress.step(i, count);
    Result<RarMember> header = rar.header(i);
    if (!header) return make_error(rar_error(header.error()), header.error().detail);
    const EntryPlan plan = plan_entry(header->name, header->is_dir);
    if (!plan.rel) {
      Status skipped = skip();
      if (!skipped) return skipped;
      continue;
    }
    const fs::path target = dir / *plan.rel;
    if (plan.dir) {
      Status made = make_dirs(target);
      if (!made) return made;
      Status skipped = skip();
      if (!skipped) return skipped;
      continue;
    }
    Status made = make_dirs(target.parent_path());
    if (!made) return made;
    Result<UniqueFd> out = create_file(target);
    if (!out) return unpack_failure(out.error(), target);
    for (;;) {
      Result<size_t> n = rar.read(buf.data(), buf.size());
      // Errors in a member's data carry its zero-based index, as in "RAR 3: ...", while a folder
      // or file that cannot be created is reported without it.
      if (!n) return make_error(rar_entry_error(i, n.error()), n.error().detail);
      if (*n == 0) break;
      if (!write_all(out->get(), buf.data(), *n)) {
        // The file failure is worded first and then prefixed with the index; its detail is passed
        // on unchanged.
        const Error e = unpack_failure(os_error(errno), target);
        return make_error(rar_entry_error(i, e), e.detail);
      }
    }
    file_complete(out->get(), target);
    if (Status closed = out->close(); !closed) {
      const Error e = unpack_failure(closed.error(), target);
      return make_error(rar_entry_error(i, e), e.detail);
    }
  }
  progress.step(count, count);
  return ok_status();
}

// Removes the stamp; a missing one is no failure.
Status remove_stamp(const fs::path& stamp_file) {
  if (::unlink(stamp_file.c_str()) == 0 || errno == ENOENT) return ok_status();
  return unpack_failure(os_error(errno), stamp_file);
}

Status write_stamp(const fs::path& stamp_file, std::string_view text) {
  Result<UniqueFd> out = create_file(stamp_file);
  if (!out) return unpack_failure(out.error(), stamp_file);
  if (!write_all(out->get(), text.data(), text.size()))
    return unpack_failure(os_error(errno), stamp_file);
  file_complete(out->get(), stamp_file);
  if (Status closed = out->close(); !closed) return unpack_failure(closed.error(), stamp_file);
  return ok_status();
}

}  // namespace

std::string format_first_bytes(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // A plain char of 0x80 or more may be negative and would index before `kDigits`. 0x3c gives
    // "3" and "c".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out + "]";
}

std::optional<std::string> sanitize_archive_path(std::string_view name) {
  std::string out;
  size_t start = 0;
  // With <=, an empty name or a trailing "/" gives one last empty segment, which is then dropped.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view seg = name.substr(start, end - start);
    start = end + 1;
    // Dropping empty segments also turns absolute names into relative ones: "/a//./b/" becomes
    // "a/b".
    if (seg.empty() || seg == ".") continue;
    // One such segment refuses the whole name instead of being resolved or dropped: "a/../b" gives
    // none.
    if (seg == ".." || seg.find(':') != std::string_view::npos ||
        seg.find('\0') != std::string_view::npos)
      return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

EntryPlan plan_entry(std::string name, bool reader_says_dir) {
  // Must come first, because the folder test and the path check know only "/": a name of "..", a
  // backslash and "x" would otherwise count as one ordinary segment.
  std::replace(name.begin(), name.end(), '\\', '/');
  const bool dir = reader_says_dir || (!name.empty() && name.back() == '/');
  return {sanitize_archive_path(name), dir};
}

// "a/b/c.txt" adds "a" and "a/b"; a name without "/" adds nothing.
void add_parent_folders(const std::string& rel, std::unordered_set<std::string>& folders) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    folders.insert(rel.substr(0, slash));
}

std::string rar_error(const Error& error) { return "RAR: " + error.message; }

std::string rar_entry_error(size_t index, const Error& error) {
  return "RAR " + std::to_string(index) + ": " + error.message;
}

fs::path choose_extraction_root(const fs::path& extract_dir) {
  if (is_regular_file_following_links(extract_dir / "mmc-pack.json")) return extract_dir;
  std::error_code ec;
  fs::directory_iterator it(extract_dir, ec);
  if (ec) return extract_dir;
  // Looks one level down, for archives that wrap the pack in a folder: with "Pack/mmc-pack.json"
  // the root is `extract_dir`/Pack.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_regular_file_following_links(it->path() / "mmc-pack.json")) return it->path();
  }
  return extract_dir;
}

Result<fs::path> extract_pack_archive(const fs::path& archive, const fs::path& extract_dir,
                                      const fs::path& stamp_file, std::string_view stamp_text,
                                      ProgressSink& progress) {
  progress.begin();

  // The kind, from at most 8 first bytes read at once.
  std::string head(8, '\0');
  {
    Result<UniqueFd> in = open_fd(archive, O_RDONLY);
    if (!in) return file_failure(kCannotReadArchive, in.error(), archive);
    // A short file gives fewer than 8 bytes, so `head` shrinks to what was read and the tests
    // below check its size first. An empty file is reported as "[]".
    const ssize_t n = read_some(in->get(), head.data(), head.size());
    if (n < 0) return file_failure(kCannotReadArchive, os_error(errno), archive);
    head.resize(size_t(n));
  }
  const bool rar = head.size() >= 4 && head.compare(0, 4, "Rar!") == 0;
  const bool zip = !rar && head.size() >= 2 && head.compare(0, 2, "PK") == 0;
  if (!rar && !zip)
    return make_error("Скачался не архив. Первые байты: " + format_first_bytes(head));

  // A stamp left from an earlier extraction must not outlive this one's start.
  Status unstamped = remove_stamp(stamp_file);
  if (!unstamped) return unstamped.error();
  std::error_code ec;
  // Must be asked before make_dirs, or the folder would always seem to have been there and `undo`
  // would never remove it. symlink_status does not follow links, so even a dangling one counts as
  // present.
  const bool fresh = !fs::exists(fs::symlink_status(extract_dir, ec));
  Status made = make_dirs(extract_dir);
  if (!made) return made.error();
  // A refused or failed extraction leaves nothing of its own behind: a partial tree would only
  // hold the player's disk (and its inodes).
  const auto undo = [&](Error failure) {
    // A folder that was there before may hold other files, so it is kept, along with anything
    // unpacked into it.
    if (fresh) {
      std::error_code ignored;
      fs::remove_all(extract_dir, ignored);
    }
    return failure;
  };
  {
    Result<UniqueFd> again = open_fd(archive, O_RDONLY);
    if (!again) return undo(file_failure(kCannotReadArchive, again.error(), archive));
  }

  if (zip) {
    Result<ZipReader> reader = ZipReader::open(archive);
    if (!reader) return undo(make_error("Архив: " + reader.error().message, reader.error().detail));
    Status done = extract_zip(*reader, extract_dir, progress);
    if (!done) return undo(done.error());
  } else {
    Status done = extract_rar(archive, extract_dir, progress);
    if (!done) return undo(done.error());
  }

  // Reached only after the extractor has succeeded, which is what the stamp stands for.
  Status stamped = write_stamp(stamp_file, stamp_text);
  if (!stamped) return stamped.error();
  return choose_extraction_root(extract_dir);
}

}  // namespace veltrin
