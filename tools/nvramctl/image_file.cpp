#include "tools/nvramctl/image_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/nvramctl/data_parse.h"
#include "tools/nvramctl/output_file.h"

namespace nvramctl {

namespace {

// Reads exactly size bytes into out, then finds the end of the file: false on an error, a file
// that is shorter or one that has grown.
bool ReadExactly(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  uint8_t more = 0;
  ssize_t n = 0;
  do {
    n = read(fd, &more, 1);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// A regular file read straight into the cells at the size fstat gives; empty for anything else.
host::LargeBuffer ReadRegularFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  host::LargeBuffer cells;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    cells = host::LargeBuffer(static_cast<size_t>(st.st_size));
    if (!ReadExactly(fd, cells.data(), cells.size())) cells = {};
  }
  close(fd);
  return cells;
}

}  // namespace

host::LargeBuffer ReadImageCells(const std::string& path) {
  host::LargeBuffer cells;
  if (path != "-") cells = ReadRegularFile(path);
  // Standard input, a pipe, a file that changed while it was read or could not be read: the
  // general reader, which also names the problem.
  if (cells.empty()) cells = host::LargeBuffer::CopyOf(ReadFileBytes(path));
  return cells;
}

ImageFile LoadImageFile(const std::string& path) {
  ImageFile image;
  image.path = path;
  image.bytes = ReadFileBytes(path);
  image.layout = ReadLayout(image.bytes, path);
  return image;
}

bool SaveImageFileIfChanged(const ImageFile& image, const std::vector<uint8_t>& now) {
  if (now == image.bytes) return false;
  WriteOutputFile(image.path, now);
  return true;
}

}  // namespace nvramctl
