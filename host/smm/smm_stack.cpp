#include "host/smm/smm_stack.h"

#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Calls fn(arg) with the stack pointer at `top` and returns its result; the frame pointer keeps
// the caller's stack, so unwinders and debuggers can walk back through the switch.
extern "C" uint64_t HostRunOnStack(void* top, uint64_t (*fn)(void*), void* arg);
__asm__(R"(
  .pushsection .text
  .globl HostRunOnStack
  .type HostRunOnStack, @function
HostRunOnStack:
  .cfi_startproc
  pushq %rbp
  .cfi_def_cfa_offset 16
  .cfi_offset %rbp, -16
  movq %rsp, %rbp
  .cfi_def_cfa_register %rbp
  movq %rdi, %rsp
  movq %rdx, %rdi
  callq *%rsi
  movq %rbp, %rsp
  popq %rbp
  .cfi_def_cfa %rsp, 8
  ret
  .cfi_endproc
  .size HostRunOnStack, .-HostRunOnStack
  .popsection
)");

namespace host {
namespace {

constexpr size_t kGuard = 4096;
constexpr uint8_t kPaint = 0xA5;

// The marks of this process; with NVRAM_STACK_REPORT set they are appended to that file at exit.
struct HighWaterRegistry {
  std::map<std::string, size_t> marks;
  ~HighWaterRegistry() {
    const char* path = std::getenv("NVRAM_STACK_REPORT");
    if (path == nullptr || marks.empty()) return;
    std::ofstream out(path, std::ios::app);
    for (const auto& [label, bytes] : marks) out << bytes << '\t' << label << '\n';
  }
};

std::map<std::string, size_t>& Marks() {
  static HighWaterRegistry registry;
  return registry.marks;
}

struct Call {
  const std::function<EFI_STATUS()>* code;
};

uint64_t RunCall(void* arg) { return (*static_cast<Call*>(arg)->code)(); }

}  // namespace

SmmStack::SmmStack(size_t bytes) : bytes_(bytes) {
  void* region = mmap(nullptr, kGuard + bytes_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) throw std::runtime_error("host: cannot map the SMM stack");
  region_ = static_cast<uint8_t*>(region);
  mprotect(region_, kGuard, PROT_NONE);  // an overflow faults instead of writing past the stack
  bottom_ = region_ + kGuard;
  top_ = bottom_ + bytes_;
  std::memset(bottom_, kPaint, bytes_);
}

SmmStack::~SmmStack() { munmap(region_, kGuard + bytes_); }

const std::map<std::string, size_t>& SmmStack::HighWaterMarks() { return Marks(); }

// Page by page from the bottom (the untouched part is most of the stack), then byte by byte in
// the first page that was written.
size_t SmmStack::DeepestUse() const {
  static const auto painted = [] {
    std::array<uint8_t, kGuard> page;
    page.fill(kPaint);
    return page;
  }();
  const uint8_t* p = bottom_;
  while (p < top_ && std::memcmp(p, painted.data(), painted.size()) == 0) p += painted.size();
  while (p < top_ && *p == kPaint) ++p;
  return static_cast<size_t>(top_ - p);
}

void SmmStack::Repaint(size_t used) { std::memset(top_ - used, kPaint, used); }

EFI_STATUS SmmStack::Run(const std::string& label, const std::function<EFI_STATUS()>& code) {
  if (depth_ > 0) return code();  // already on this stack: the outer run measures it all
  ++depth_;
  Call call{&code};
  EFI_STATUS status = HostRunOnStack(top_, RunCall, &call);
  --depth_;
  size_t used = DeepestUse();
  size_t& mark = Marks()[label];
  if (used > mark) mark = used;
  Repaint(used);
  return status;
}

}  // namespace host
