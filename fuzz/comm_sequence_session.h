// A short sequence of requests, decoded from fuzz input, sent through the communication buffer
// to a freshly booted variable driver over a small flash store, so that writes soon need
// reclaims: SetVariable, GetVariable, GetNextVariableName walks, QueryVariableInfo,
// RequestVariableLock, ready-to-lock, exit-boot-services, reboots, writes cut by a power failure
// at any flash operation (some bits of a byte programmed) and raw requests. A model of the plain
// variables written checks that what was written reads back, across reclaims, reboots and power
// cuts (old or new value), and that an enumeration ends. Shared by the fuzz target and the corpus replay test.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/guid.h"
#include "host/client_machine.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
#include "varstore/driver_entry.h"

namespace comm_sequence {

constexpr uint32_t kNv = 0x1, kBs = 0x2, kRt = 0x4, kAppend = 0x40;
constexpr size_t kMaxSteps = 48;

const char16_t* const kNames[] = {u"A", u"Boot0000", u"FuzzVariableWithALongerName", u"B"};
const EFI_GUID kGuids[] = {
    {0x5a1c2b3d, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}},
    {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}},  // global
};
// Plain attribute sets the model follows, then a few it only sends.
const uint32_t kAttributes[] = {kNv | kBs | kRt, kBs | kRt, kNv | kBs, kBs,
                                kNv | kBs | kRt | kAppend, 0x27, 0x17, 0};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct Key {
  size_t name;
  size_t guid;
  bool operator<(const Key& o) const {
    return std::make_pair(name, guid) < std::make_pair(o.name, o.guid);
  }
};

struct Known {
  std::vector<uint8_t> data;
  bool nonvolatile;
};

class Session {
 public:
  Session() : machine_(host::TwoAreaConfig(0x8000)) {
    machine_.machine().AddDriver("varstore_smm", VarstoreSmmEntry);
    Boot();
  }

  bool holds() const { return holds_; }

  void Step(Input& in) {
    const uint8_t op = in.Byte();
    const Key key{static_cast<size_t>((op >> 3) & 3), static_cast<size_t>((op >> 5) & 1)};
    switch (op & 7) {
      case 0: Set(key, in); break;
      case 1: Get(key, in.Byte()); break;
      case 2: Walk(); break;
      case 3: machine_.client().QueryVariableInfo(kAttributes[in.Byte() & 7]); break;
      case 4: Lock(key, (op & 0x40) != 0); break;
      case 5: ExitBootServices(); break;
      case 6: (op & 0x40) != 0 ? CutDuringWrite(key, in) : Reboot(); break;
      case 7: Raw(in); break;
    }
  }

 private:

  void Boot() {
    machine_.Boot();
    after_exit_ = false;
    ready_to_lock_ = false;
  }

  struct Write {
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  static Write WriteFrom(Input& in) {
    const uint8_t pick = in.Byte();
    Write w{kAttributes[pick & 7], {}};
    // Up to 1 KiB of a repeating pattern: a few writes fill the store and force reclaims.
    const size_t length = static_cast<size_t>(in.Byte()) * ((pick >> 3) + 1) % 0x400;
    const uint8_t seed = in.Byte();
    w.data.resize(length);
    for (size_t i = 0; i < length; ++i) w.data[i] = static_cast<uint8_t>(seed + i);
    return w;
  }

  void Set(const Key& key, Input& in) {
    Write w = WriteFrom(in);
    EFI_STATUS s = machine_.client().SetVariable(kNames[key.name], kGuids[key.guid], w.attributes, w.data);
    Learn(key, w.attributes, w.data, s);
  }

  // A write during which the power fails at a chosen flash operation, leaving some bits of the
  // byte in flight (and, by choice, later bytes) programmed; then a reboot. The variable written
  // must read as its old or its new value, and every other variable as before.
  void CutDuringWrite(const Key& key, Input& in) {
    Write w = WriteFrom(in);
    host::CutPattern pattern;
    pattern.keep_bytes = in.Byte() % 8;
    pattern.in_flight_bits = in.Byte();
    const uint8_t scatter = in.Byte();
    pattern.scatter_seed = (scatter & 1) != 0 ? scatter : 0;
    machine_.flash().CutPowerAtOperation(1 + in.Byte() % 32, pattern);
    EFI_STATUS s = machine_.client().SetVariable(kNames[key.name], kGuids[key.guid], w.attributes, w.data);
    const bool cut = machine_.flash().injection_fired();
    machine_.flash().ClearInjection();
    if (!cut) {
      Learn(key, w.attributes, w.data, s);
      return;
    }
    // The two states the write may have left, each as the reboot sees it.
    Session::Model before{model_, known_absent_};
    Learn(key, w.attributes, w.data, EFI_SUCCESS);
    Session::Model after{model_, known_absent_};
    Reboot();
    before.ForgetVolatile();
    after.ForgetVolatile();
    host::VariableValue v = machine_.client().GetVariable(kNames[key.name], kGuids[key.guid], 0x1000);
    const bool isBefore = before.Shows(key, v);
    const bool isAfter = after.Shows(key, v);
    Expect(isBefore || isAfter);
    const Model& landed = isAfter ? after : before;
    model_ = landed.values;
    known_absent_ = landed.absent;
  }

  struct Model {
    std::map<Key, Known> values;
    std::map<Key, bool> absent;
    void ForgetVolatile() {
      for (auto it = values.begin(); it != values.end();) {
        it = it->second.nonvolatile ? std::next(it) : values.erase(it);
      }
      absent.clear();
    }
    // Whether this model allows what the read answered (an unknown variable allows anything).
    bool Shows(const Key& key, const host::VariableValue& v) const {
      auto it = values.find(key);
      if (it != values.end()) return v.status == EFI_SUCCESS && v.data == it->second.data;
      if (absent.count(key) != 0) return v.status == EFI_NOT_FOUND;
      return true;
    }
  };

  // Only plain writes and appends (no authentication) of the vendor GUID before exit-boot-services
  // are modelled; anything else on a modelled name makes its value unknown.
  void Learn(const Key& key, uint32_t attributes, const std::vector<uint8_t>& data, EFI_STATUS s) {
    const bool append = (attributes & kAppend) != 0;
    const uint32_t base = attributes & ~kAppend;
    const bool plain = key.guid == 0 && (base & ~(kNv | kBs | kRt)) == 0 && (base & kBs) != 0 &&
                       !after_exit_;
    if (!plain) {
      model_.erase(key);
      known_absent_.erase(key);
      return;
    }
    if (s != EFI_SUCCESS) {
      // Refusals leave the old value; a device error may have left either value.
      if (s != EFI_OUT_OF_RESOURCES && s != EFI_INVALID_PARAMETER && s != EFI_WRITE_PROTECTED) {
        model_.erase(key);
        known_absent_.erase(key);
      }
      return;
    }
    if (append) {
      Append(key, data, (attributes & kNv) != 0);
      return;
    }
    if (data.empty()) {
      model_.erase(key);
      known_absent_[key] = true;
      return;
    }
    known_absent_.erase(key);
    model_[key] = Known{data, (attributes & kNv) != 0};
  }

  // Appending nothing changes nothing; appending to a missing variable creates it.
  void Append(const Key& key, const std::vector<uint8_t>& data, bool nonvolatile) {
    if (data.empty()) return;
    auto it = model_.find(key);
    if (it != model_.end()) {
      it->second.data.insert(it->second.data.end(), data.begin(), data.end());
    } else if (known_absent_.erase(key) != 0) {
      model_[key] = Known{data, nonvolatile};
    }
  }

  void Get(const Key& key, uint8_t capacity) {
    const size_t room = capacity == 0xFF ? 0x1000 : capacity * 4u;
    host::VariableValue v = machine_.client().GetVariable(kNames[key.name], kGuids[key.guid], room);
    auto it = model_.find(key);
    if (it != model_.end() && !after_exit_) {
      const std::vector<uint8_t>& want = it->second.data;
      if (room >= want.size()) {
        Expect(v.status == EFI_SUCCESS);
        Expect(v.data == want);
      } else {
        Expect(v.status == EFI_BUFFER_TOO_SMALL && v.data_size == want.size());
      }
    } else if (known_absent_.count(key) != 0 && !after_exit_) {
      Expect(v.status == EFI_NOT_FOUND);
    }
  }

  void Walk() {
    std::vector<host::NextName> names = machine_.client().AllNames();
    // A walk over a store of at most a few hundred records cannot list thousands of names.
    Expect(names.size() < 1000);
    if (after_exit_) return;
    for (const auto& [key, known] : model_) {
      bool listed = false;
      for (const auto& n : names) {
        listed |= n.name == kNames[key.name] && GuidEquals(&n.guid, &kGuids[key.guid]);
      }
      Expect(listed);
    }
  }

  // Optionally signals ready-to-lock first, from when on the lock list is enforced.
  void Lock(const Key& key, bool readyToLock) {
    if (readyToLock && !ready_to_lock_) {
      machine_.machine().SignalReadyToLock();
      ready_to_lock_ = true;
    }
    machine_.client().RequestVariableLock(kNames[key.name], kGuids[key.guid]);
  }

  void ExitBootServices() {
    machine_.client().ExitBootServices();
    after_exit_ = true;
  }

  void Reboot() {
    machine_.Reset();
    Boot();
    for (auto it = model_.begin(); it != model_.end();) {
      it = it->second.nonvolatile ? std::next(it) : model_.erase(it);
    }
    known_absent_.clear();
  }

  void Raw(Input& in) {
    const uint8_t shape = in.Byte();
    host::RawRequest request(in.Bytes(in.Byte()));
    request.misalignment = shape & 7;
    machine_.client().Raw(request);
    // A raw request can write any variable.
    model_.clear();
    known_absent_.clear();
  }

  host::ClientMachine machine_;  // a fresh client at every boot
  std::map<Key, Known> model_;
  std::map<Key, bool> known_absent_;
  bool after_exit_ = false;
  bool ready_to_lock_ = false;
  bool holds_ = true;

  void Expect(bool condition) { holds_ = holds_ && condition; }
};

// Runs the whole input; false when the model saw a write lost or an enumeration that ran on.
inline bool SequenceHolds(const uint8_t* data, size_t size) {
  Input in(data, size);
  Session session;
  for (size_t step = 0; step < kMaxSteps && !in.empty() && session.holds(); ++step) {
    session.Step(in);
  }
  return session.holds();
}

}  // namespace comm_sequence
