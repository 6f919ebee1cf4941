// The four memory primitives the driver code and the compiler rely on. In the host build the C
// library provides them; a firmware image links no C library, so each image carries these. They
// are written with the string instructions so the compiler cannot turn their bodies back into
// calls to themselves.
#include <stddef.h>

extern "C" {

void* memcpy(void* destination, const void* source, size_t length) {
  void* start = destination;
  __asm__ volatile("rep movsb" : "+D"(destination), "+S"(source), "+c"(length) : : "memory");
  return start;
}

void* memmove(void* destination, const void* source, size_t length) {
  unsigned char* to = static_cast<unsigned char*>(destination);
  const unsigned char* from = static_cast<const unsigned char*>(source);
  if (to <= from || to >= from + length) return memcpy(destination, source, length);
  // Overlapping with the destination above the source: copy from the top down.
  to += length - 1;
  from += length - 1;
  __asm__ volatile("std\n\trep movsb\n\tcld" : "+D"(to), "+S"(from), "+c"(length) : : "memory");
  return destination;
}

void* memset(void* destination, int value, size_t length) {
  void* start = destination;
  __asm__ volatile("rep stosb" : "+D"(destination), "+c"(length) : "a"(value) : "memory");
  return start;
}

int memcmp(const void* left, const void* right, size_t length) {
  const unsigned char* a = static_cast<const unsigned char*>(left);
  const unsigned char* b = static_cast<const unsigned char*>(right);
  for (size_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
