// nvramctl mount: an image as an efivarfs-compatible FUSE file system, so efibootmgr, efivar and
// mokutil work on it with EFIVARFS_PATH pointing at the mount. The FUSE loop runs on one thread:
// the machine serves one request at a time, as SMM does.
#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tools/nvramctl/commands.h"
#include "tools/nvramctl/mount_filesystem.h"
#include "tools/nvramctl/tool_error.h"

// libfuse's high-level layer frees a directory handle only when the kernel's release of it is
// served; a signal that ends the loop first leaves it for the process exit. The leak checker of
// the sanitizer build is told so (the hook is only read by that build).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfuse3.so\n"; }

namespace nvramctl {

namespace {

struct MountState {
  EfivarfsImage* image;
  struct timespec mounted_at;
};

MountState& State() { return *static_cast<MountState*>(fuse_get_context()->private_data); }
EfivarfsImage& Image() { return *State().image; }

// The variable a path names: "/Name-guid"; nothing below it.
std::optional<EfivarfsName> KeyOf(const char* path) {
  if (path[0] != '/' || std::strchr(path + 1, '/') != nullptr) return std::nullopt;
  return ParseEfivarfsFileName(path + 1);
}

bool IsRoot(const char* path) { return std::strcmp(path, "/") == 0; }

// A handle may write when it was opened for writing on a mutable file, or created the file
// (efivarfs checks the immutable flag when a file is opened, not when it is created).
constexpr uint64_t kHandleMayWrite = 1;

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  // Nothing is cached in the kernel: every stat, lookup and read asks the service, so sizes and
  // listings follow every change, and every write() reaches Write whole, as one SetVariable.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->hard_remove = 1;
  return fuse_get_context()->private_data;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  std::memset(st, 0, sizeof(*st));
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_atim = st->st_mtim = st->st_ctim = State().mounted_at;
  if (IsRoot(path)) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  EfivarfsFileInfo info;
  int result = Image().Stat(*key, &info);
  if (result != 0) return result;
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(info.size);
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
  if (!IsRoot(path)) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : Image().List()) {
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

bool OpensForWriting(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int Open(const char* path, struct fuse_file_info* fi) {
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  EfivarfsFileInfo info;
  int result = Image().Stat(*key, &info);
  if (result != 0) return result;
  fi->direct_io = 1;
  fi->fh = 0;
  if (OpensForWriting(fi->flags)) {
    if (Image().read_only()) return -EROFS;
    if (info.immutable) return -EPERM;
    fi->fh = kHandleMayWrite;
  }
  return 0;
}

int Create(const char* path, mode_t, struct fuse_file_info* fi) {
  if (Image().read_only()) return -EROFS;
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -EINVAL;  // efivarfs takes only Name-GUID names
  int result = Image().Create(*key, (fi->flags & O_EXCL) != 0);
  if (result != 0) return result;
  fi->direct_io = 1;
  fi->fh = kHandleMayWrite;
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info*) {
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  std::vector<uint8_t> content;
  int result = Image().Read(*key, &content);
  if (result != 0) return result;
  if (offset < 0 || static_cast<uint64_t>(offset) >= content.size()) return 0;
  size_t n = std::min(size, content.size() - static_cast<size_t>(offset));
  std::memcpy(buffer, content.data() + offset, n);
  return static_cast<int>(n);
}

// Every write() is the whole variable, attributes first, whatever the file offset.
int Write(const char* path, const char* buffer, size_t size, off_t, struct fuse_file_info* fi) {
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  if ((fi->fh & kHandleMayWrite) == 0) return -EPERM;
  return Image().Write(*key, reinterpret_cast<const uint8_t*>(buffer), size, (fi->flags & O_APPEND) != 0);
}

int Unlink(const char* path) {
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  return Image().Unlink(*key);
}

// Truncation changes nothing (a variable changes only by a write): efivarfs accepts it on a
// mutable file, so shells can redirect into a variable.
int Truncate(const char* path, off_t, struct fuse_file_info* fi) {
  if (Image().read_only()) return -EROFS;
  std::optional<EfivarfsName> key = KeyOf(path);
  if (!key) return -ENOENT;
  if (fi != nullptr && (fi->fh & kHandleMayWrite) != 0) return 0;
  EfivarfsFileInfo info;
  int result = Image().Stat(*key, &info);
  if (result != 0) return result;
  return info.immutable ? -EPERM : 0;
}

int Utimens(const char* path, const struct timespec*, struct fuse_file_info*) {
  struct stat st;
  return GetAttr(path, &st, nullptr);
}

constexpr unsigned int Cmd(unsigned long request) { return static_cast<unsigned int>(request); }

// FS_IOC_GETFLAGS / FS_IOC_SETFLAGS, which libefivar and chattr use around every write of an
// existing variable: efivarfs knows only the immutable flag.
int FlagsIoctl(const std::optional<EfivarfsName>& key, bool set, unsigned int* flags) {
  if (!key) {  // the root directory
    if (set) return *flags == 0 ? 0 : -EOPNOTSUPP;
    *flags = 0;
    return 0;
  }
  if (set) {
    if ((*flags & ~static_cast<unsigned int>(FS_IMMUTABLE_FL)) != 0) return -EOPNOTSUPP;
    return Image().SetImmutable(*key, (*flags & FS_IMMUTABLE_FL) != 0);
  }
  EfivarfsFileInfo info;
  int result = Image().Stat(*key, &info);
  if (result != 0) return result;
  *flags = info.immutable ? FS_IMMUTABLE_FL : 0;
  return 0;
}

// FS_IOC_FSGETXATTR / FS_IOC_FSSETXATTR: the kernel reads the extended form first whenever a
// program sets the flags of a FUSE file (it merges the new flags into the old), and sets it for
// programs that use it; the immutable bit is the one efivarfs has.
int XattrIoctl(const std::optional<EfivarfsName>& key, bool set, struct fsxattr* x) {
  if (set) {
    bool onlyImmutable = (x->fsx_xflags & ~static_cast<unsigned int>(FS_XFLAG_IMMUTABLE)) == 0;
    if (!onlyImmutable || x->fsx_extsize != 0 || x->fsx_projid != 0 || x->fsx_cowextsize != 0) return -EOPNOTSUPP;
    if (!key) return x->fsx_xflags == 0 ? 0 : -EOPNOTSUPP;
    return Image().SetImmutable(*key, (x->fsx_xflags & FS_XFLAG_IMMUTABLE) != 0);
  }
  std::memset(x, 0, sizeof(*x));
  if (!key) return 0;
  EfivarfsFileInfo info;
  int result = Image().Stat(*key, &info);
  if (result != 0) return result;
  if (info.immutable) x->fsx_xflags = FS_XFLAG_IMMUTABLE;
  return 0;
}

int Ioctl(const char* path, unsigned int cmd, void*, struct fuse_file_info*, unsigned int, void* data) {
  std::optional<EfivarfsName> key;
  if (!IsRoot(path)) {
    key = KeyOf(path);
    if (!key) return -ENOENT;
  }
  if (cmd == Cmd(FS_IOC_GETFLAGS) || cmd == Cmd(FS_IOC_SETFLAGS)) {
    return FlagsIoctl(key, cmd == Cmd(FS_IOC_SETFLAGS), static_cast<unsigned int*>(data));
  }
  if (cmd == Cmd(FS_IOC_FSGETXATTR) || cmd == Cmd(FS_IOC_FSSETXATTR)) {
    return XattrIoctl(key, cmd == Cmd(FS_IOC_FSSETXATTR), static_cast<struct fsxattr*>(data));
  }
  return -ENOTTY;
}

int StatFs(const char*, struct statvfs* st) {
  EfivarfsSpace space;
  int result = Image().Space(&space);
  if (result != 0) return result;
  std::memset(st, 0, sizeof(*st));
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = space.maximum_storage / 4096;
  st->f_bfree = st->f_bavail = space.remaining_storage / 4096;
  st->f_namemax = 255;
  return 0;
}

struct fuse_operations Operations() {
  struct fuse_operations ops {};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.unlink = Unlink;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.ioctl = Ioctl;
  ops.statfs = StatFs;
  return ops;
}

// Mounts, serves until unmounted (fusermount3 -u) or stopped by a signal, then unmounts.
int Serve(EfivarfsImage& image, const std::string& directory, bool foreground) {
  MountState state{&image, {}};
  clock_gettime(CLOCK_REALTIME, &state.mounted_at);
  std::vector<std::string> words = {"nvramctl", "-o", "fsname=nvramctl,subtype=efivarfs"};
  if (image.read_only()) words.back() += ",ro";
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  struct fuse_operations ops = Operations();
  struct fuse* fuse = fuse_new(&args, &ops, sizeof(ops), &state);
  if (fuse == nullptr) throw ToolError(EFI_DEVICE_ERROR, "FUSE refused the mount options");
  if (fuse_mount(fuse, directory.c_str()) != 0) {
    fuse_destroy(fuse);
    throw ToolError(EFI_ACCESS_DENIED, "cannot mount on '" + directory +
                                           "' (needs /dev/fuse and the right to mount there)");
  }
  struct fuse_session* session = fuse_get_session(fuse);
  if (fuse_daemonize(foreground ? 1 : 0) != 0 || fuse_set_signal_handlers(session) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    throw ToolError(EFI_DEVICE_ERROR, "cannot start serving the mount");
  }
  int loop = fuse_loop(fuse);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  fuse_opt_free_args(&args);
  // A positive value: the loop ended on SIGTERM, SIGINT or SIGHUP, after a clean unmount.
  return loop < 0 ? 1 : 0;
}

int Mount(const ParsedArguments& args) {
  // The daemon serves from "/": the image path must not depend on the working directory.
  std::string path = std::filesystem::absolute(args.positional(0)).string();
  std::string directory = std::filesystem::absolute(args.positional(1)).string();
  if (!std::filesystem::is_directory(directory)) BadInput("'" + args.positional(1) + "' is not a directory");
  MountOptions options;
  options.runtime = args.has("runtime");
  options.read_only = args.has("read-only");
  EfivarfsImage image(LoadImageFile(path), options);
  return Serve(image, directory, args.has("foreground"));
}

}  // namespace

std::vector<Command> MountCommands() {
  return {{{"mount", {"IMAGE", "DIR"},
           {{"runtime", "", "Serve the runtime phase: boot-time-only variables vanish, volatile writes are refused."},
            {"read-only", "", "Refuse every change; the image is never written."},
            {"foreground", "", "Stay in the foreground instead of becoming a daemon."}},
           "mount an image as an efivarfs (for efibootmgr, efivar, mokutil)",
           "    Boots the machine on the image and serves its variables at DIR the way the kernel's\n"
           "    efivarfs does: one file per variable, Name-guid, holding the 4 attribute bytes\n"
           "    (little-endian) and the data. A write of attributes and data is one SetVariable\n"
           "    (O_APPEND or attribute 0x40 appends), unlink deletes, and the image file is rewritten\n"
           "    with what the flash holds before a change is answered. Point the tools at the mount\n"
           "    with EFIVARFS_PATH=DIR/ (the trailing slash is needed: libefivar appends the file\n"
           "    name to it as it stands). Files are immutable as on efivarfs (chattr -i, or libefivar,\n"
           "    clears the flag before a write). efitools look for a mount of the type efivarfs and\n"
           "    do not see this one (fuse.efivarfs): see the guide. Unmount with: fusermount3 -u DIR\n"
           "    Run no other command that writes the image while it is mounted.\n"},
          Mount}};
}

}  // namespace nvramctl
