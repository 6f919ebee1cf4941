#include "tools/nvramctl/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/nvramctl/tool_error.h"

namespace nvramctl {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxLinkHops = 40;  // the kernel's own limit on a path's links

[[noreturn]] void Failed(EFI_STATUS status, const std::string& what, const std::string& path) {
  throw ToolError(status, what + " '" + path + "': " + std::strerror(errno));
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Where the bytes go: a path to write, or an open descriptor of this process (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N name the file already open there, which is written as it is).
struct OutputTarget {
  std::string path;
  int fd = -1;
};

bool IsOwnDescriptorFolder(const std::string& folder) {
  std::string own = "/proc/" + std::to_string(getpid()) + "/";
  return folder.rfind(own, 0) == 0 && folder.size() >= 3 && folder.compare(folder.size() - 3, 3, "/fd") == 0;
}

std::optional<int> DescriptorNumber(const std::string& name) {
  if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(name);
}

// Follows the last component's links until it names no link (or a missing file), keeping the
// folders as they are: the target is replaced in its own folder.
OutputTarget Resolve(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    fs::path here(current);
    std::error_code error;
    fs::path folder = fs::canonical(here.has_parent_path() ? here.parent_path() : fs::path("."), error);
    if (!error && IsOwnDescriptorFolder(folder.string())) {
      if (std::optional<int> fd = DescriptorNumber(here.filename().string())) return {current, *fd};
    }
    if (!IsLink(current)) return {current};
    fs::path link = fs::read_symlink(current, error);
    if (error) throw ToolError(EFI_ACCESS_DENIED, "cannot read the link '" + current + "': " + error.message());
    current = link.is_absolute() ? link.string() : (here.parent_path() / link).string();
  }
  errno = ELOOP;
  Failed(EFI_ACCESS_DENIED, "cannot follow the links of", path);
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Failed(EFI_DEVICE_ERROR, "error writing", path);
    done += static_cast<size_t>(n);
  }
}

void StreamToDescriptor(int fd, const std::vector<uint8_t>& bytes, const std::string& path) {
  std::fflush(stdout);
  WriteAll(fd, bytes, path);
}

// A device, pipe or the like: written in place, never replaced.
void StreamInto(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::fflush(stdout);
  int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Failed(EFI_WRITE_PROTECTED, "cannot open", path);
  try {
    WriteAll(fd, bytes, path);
  } catch (...) {
    close(fd);
    throw;
  }
  if (close(fd) != 0) Failed(EFI_DEVICE_ERROR, "error writing", path);
}

// The mode (and, where allowed, the owner) of the file being replaced, or the umask's mode.
void TakeOverMetadata(int fd, const std::string& target) {
  struct stat existing {};
  if (stat(target.c_str(), &existing) == 0) {
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Not the owner and not privileged: the new file stays ours, as any editor leaves it.
    }
    if (fchmod(fd, existing.st_mode & 07777) != 0) Failed(EFI_WRITE_PROTECTED, "cannot set the mode of", target);
    return;
  }
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) Failed(EFI_WRITE_PROTECTED, "cannot set the mode of", target);
}

// The target's folder must be there: the tool makes no folder for a file.
void RequireFolder(const std::string& folder, const std::string& target) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    throw ToolError(EFI_NOT_FOUND, "cannot write '" + target + "': the folder '" + folder + "' does not exist");
  }
  if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    throw ToolError(EFI_NOT_FOUND, "cannot write '" + target + "': '" + folder + "' is not a folder");
  }
}

// A fresh file of our own beside the target (mkstemp: no following of a planted name), complete
// and synced before the rename, so the target is either the old file or the new one.
void ReplaceAtomically(const std::string& target, const std::vector<uint8_t>& bytes) {
  fs::path where(target);
  fs::path folder = where.has_parent_path() ? where.parent_path() : fs::path(".");
  RequireFolder(folder.string(), target);
  std::string temporary = (folder / ("." + where.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(temporary.data());
  if (fd < 0) Failed(EFI_WRITE_PROTECTED, "cannot write", target);
  try {
    TakeOverMetadata(fd, target);
    WriteAll(fd, bytes, target);
    if (fsync(fd) != 0) Failed(EFI_DEVICE_ERROR, "error writing", target);
  } catch (...) {
    close(fd);
    unlink(temporary.c_str());
    throw;
  }
  if (close(fd) != 0) {
    unlink(temporary.c_str());
    Failed(EFI_DEVICE_ERROR, "error writing", target);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    Failed(EFI_WRITE_PROTECTED, "cannot replace", target);
  }
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);  // the rename itself survives a crash
    close(dir);
  }
}

}  // namespace

void WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (path == "-") return StreamToDescriptor(STDOUT_FILENO, bytes, "-");
  OutputTarget target = Resolve(path);
  if (target.fd >= 0) return StreamToDescriptor(target.fd, bytes, path);
  struct stat st {};
  if (stat(target.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return StreamInto(target.path, bytes);
  ReplaceAtomically(target.path, bytes);
}

}  // namespace nvramctl
