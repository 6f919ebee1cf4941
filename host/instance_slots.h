// PI services and some outside protocols take no interface argument, so a host object behind
// them is found through a small table of slots: each live object leases one, and the EFIAPI
// entry points compiled for slot I forward to the object in slot I. The table holds bindings
// only; every boot builds new objects that lease fresh slots, so no state crosses boots.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/efi_types.h"

namespace host {

inline constexpr size_t kInstanceSlots = 16;

template <typename Owner>
class InstanceSlots {
 public:
  static size_t Lease(Owner* owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < kInstanceSlots; ++i) {
      if (slots_[i] == nullptr) {
        slots_[i] = owner;
        return i;
      }
    }
    throw std::runtime_error("host: too many live instances of one firmware service");
  }
  static void Release(size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_[slot] = nullptr;
  }
  static Owner* Get(size_t slot) { return slots_[slot]; }

 private:
  static inline std::mutex mutex_;
  static inline std::array<Owner*, kInstanceSlots> slots_{};
};

// Holds a leased slot for the lifetime of its owner.
template <typename Owner>
class SlotLease {
 public:
  explicit SlotLease(Owner* owner) : slot_(InstanceSlots<Owner>::Lease(owner)) {}
  ~SlotLease() { InstanceSlots<Owner>::Release(slot_); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  size_t slot() const { return slot_; }

 private:
  size_t slot_;
};

template <typename Owner, size_t I, auto Method>
struct SlotThunk;

template <typename Owner, size_t I, typename R, typename... A, R (Owner::*Method)(A...)>
struct SlotThunk<Owner, I, Method> {
  static R EFIAPI Call(A... args) { return (InstanceSlots<Owner>::Get(I)->*Method)(args...); }
};

template <typename Owner, auto Method, size_t... I>
constexpr auto MakeThunkTable(std::index_sequence<I...>) {
  return std::array{&SlotThunk<Owner, I, Method>::Call...};
}

// The EFIAPI entry point that calls Method on the object leasing slot.
template <typename Owner, auto Method>
auto ThunkFor(size_t slot) {
  static constexpr auto table =
      MakeThunkTable<Owner, Method>(std::make_index_sequence<kInstanceSlots>{});
  return table.at(slot);
}

}  // namespace host
