// libefivar and libefiboot (Debian's efivar 37), the libraries efibootmgr is built on: device
// paths are formatted and load options parsed and built by them, so the text is what efibootmgr
// prints. Their headers carry no C++ linkage of their own.
#pragma once

#include <cstdint>

extern "C" {
#include <efivar/efiboot.h>
#include <efivar/efivar.h>
}

namespace nvramctl {
// The load option attribute the boot manager boots (the UEFI LOAD_OPTION_ACTIVE bit).
inline constexpr uint32_t kLoadOptionActive = 0x00000001;
}  // namespace nvramctl
