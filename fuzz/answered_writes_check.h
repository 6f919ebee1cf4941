// What a write answered EFI_SUCCESS promises, checked from outside: boot varstore_smm on a flash
// as it is given (damaged, stray bits, duplicate records, anything), send writes through the
// communication buffer, and check that every answered write reads back with its bytes and
// attributes in the same boot and after a reboot, and that a write answered with an error left
// the variable at its old or its new value. Shared by the fuzz target that boots on arbitrary
// images, its corpus replay and the table of damaged images.
#pragma once

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/guid.h"
#include "host/client_machine.h"
#include "varstore/driver_entry.h"

namespace answered_writes {

struct Write {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;  // 0 or an empty value deletes
  std::vector<uint8_t> data;
};

struct Value {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const Value& other) const = default;
};

struct Outcome {
  bool booted = false;
  size_t answered_success = 0;
  size_t answered_error = 0;
  std::vector<std::string> failures;
  bool holds() const { return failures.empty(); }
};

using Key = std::pair<std::u16string, std::vector<uint8_t>>;

inline Key KeyOf(const Write& w) {
  const auto* g = reinterpret_cast<const uint8_t*>(&w.guid);
  return {w.name, std::vector<uint8_t>(g, g + sizeof(EFI_GUID))};
}

inline std::string NameOf(const Write& w) {
  std::string out;
  for (char16_t c : w.name) out += c < 0x80 ? static_cast<char>(c) : '?';
  return "\"" + out + "\"";
}

// The value a variable may read as: one of these (nullopt: absent).
using Allowed = std::vector<std::optional<Value>>;

class Session : public host::ClientMachine {
 public:
  explicit Session(host::MachineConfig config) : ClientMachine(std::move(config)) {
    machine().AddDriver("varstore_smm", VarstoreSmmEntry);
  }

  // Boots and returns the status of the variable driver's entry.
  EFI_STATUS Boot() { return ClientMachine::Boot().at(0).status; }

  std::optional<Value> Read(const Write& w) {
    host::VariableValue v = client().GetVariable(w.name, w.guid, 0x20000);
    if (v.status != EFI_SUCCESS) return std::nullopt;
    return Value{v.attributes, v.data};
  }
};

inline std::string Show(const std::optional<Value>& v) {
  if (!v) return "absent";
  std::ostringstream s;
  s << "attr 0x" << std::hex << v->attributes << std::dec << ", " << v->data.size() << " bytes";
  return s.str();
}

// Runs the writes on a machine whose flash the config describes and judges the answers after
// every write, in the same boot and after a reboot (a later reclaim would copy a value that
// never landed from the memory image, hiding the loss; the reboot shows what the flash holds).
inline Outcome CheckAnsweredWrites(const host::MachineConfig& config,
                                   const std::vector<Write>& writes) {
  Outcome outcome;
  Session session(config);
  if (session.Boot() != EFI_SUCCESS) return outcome;  // a store that does not open answers nothing
  outcome.booted = true;
  std::map<Key, Allowed> allowed;
  std::map<Key, const Write*> last;
  auto judge = [&](const std::string& when) {
    for (const auto& [key, values] : allowed) {
      const Write& w = *last[key];
      std::optional<Value> now = session.Read(w);
      bool ok = false;
      for (const auto& v : values) ok = ok || v == now;
      if (ok) continue;
      outcome.failures.push_back(when + ": " + NameOf(w) + " reads " + Show(now) +
                                 (values.size() == 1 ? ", answered writes gave " + Show(values[0])
                                                     : std::string(", not a value it was given")));
    }
    // After an error the variable is what the store now holds: later checks expect that.
    for (auto& [key, values] : allowed) {
      if (values.size() > 1) values = {session.Read(*last[key])};
    }
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    const Write& w = writes[i];
    const Key key = KeyOf(w);
    const bool deletes = w.attributes == 0 || w.data.empty();
    std::optional<Value> wanted;
    if (!deletes) wanted = Value{w.attributes, w.data};
    if (allowed.count(key) == 0) allowed[key] = {session.Read(w)};
    last[key] = &w;
    EFI_STATUS status = session.client().SetVariable(w.name, w.guid, w.attributes, w.data);
    if (status == EFI_SUCCESS) {
      ++outcome.answered_success;
      allowed[key] = {wanted};
    } else {
      ++outcome.answered_error;
      allowed[key].push_back(wanted);
    }
    const std::string step = "write " + std::to_string(i) + " (" + NameOf(w) + ")";
    judge(step + ", same boot");
    session.Reset();
    if (session.Boot() != EFI_SUCCESS) {
      outcome.failures.push_back(step + ": the store does not open after it");
      return outcome;
    }
    judge(step + ", after a reboot");
  }
  return outcome;
}

// --- the fuzz input -----------------------------------------------------------------------------
// Byte 0: bit 7 chooses how the flash is made, bits 0-2 the number of writes (1 to 8). Then four
// bytes per write: name, GUID, attributes, size (x 16 bytes). The rest of the input is either
// the raw flash from offset 0 (primary area, then spare area; what it leaves out reads erased)
// or patches on a store with a few variables: 3 bytes each, a 16-bit offset and a byte XORed in.

constexpr uint64_t kFuzzAreaSize = 0x2000;

inline host::MachineConfig TwoAreas(uint64_t areaSize) { return host::TwoAreaConfig(areaSize); }

inline host::MachineConfig FuzzAreas() { return TwoAreas(kFuzzAreaSize); }

inline const EFI_GUID kFuzzGuids[] = {
    {0x5a1c2b3d, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}},
    {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}},  // global
    {0x0badf00d, 0x2222, 0x4333, {1, 2, 3, 4, 5, 6, 7, 8}},
};
inline const char16_t* const kFuzzNames[] = {u"A", u"Boot0000", u"FuzzVariableWithALongerName",
                                             u"B"};
// Non-volatile only: a volatile value is rightly gone after the reboot.
inline const uint32_t kFuzzAttributes[] = {0x07, 0x03, 0x00, 0x07};

// The store the patches damage: a few variables, one of them updated.
inline const std::vector<uint8_t>& FuzzBaseImage() {
  static const std::vector<uint8_t> image = [] {
    Session s(FuzzAreas());
    s.Boot();
    s.client().SetVariable(u"A", kFuzzGuids[0], 0x07, {1, 2, 3});
    s.client().SetVariable(u"B", kFuzzGuids[0], 0x03, std::vector<uint8_t>(40, 0x42));
    s.client().SetVariable(u"A", kFuzzGuids[0], 0x07, {4, 5, 6, 7});
    s.client().SetVariable(u"Boot0000", kFuzzGuids[1], 0x07, std::vector<uint8_t>(12, 0x0B));
    s.Reset();
    const uint8_t* flash = s.machine().flash().data();
    return std::vector<uint8_t>(flash, flash + 2 * kFuzzAreaSize);
  }();
  return image;
}

inline std::vector<Write> DecodeWrites(const uint8_t* data, size_t size, size_t* used) {
  std::vector<Write> writes;
  size_t count = size == 0 ? 0 : 1 + (data[0] & 7);
  size_t at = 1;
  for (size_t i = 0; i < count && at + 4 <= size; ++i, at += 4) {
    const uint8_t* w = data + at;
    Write write;
    write.name = kFuzzNames[w[0] % 4];
    write.guid = kFuzzGuids[w[1] % 3];
    write.attributes = kFuzzAttributes[w[2] % 4];
    write.data.resize(static_cast<size_t>(w[3]) * 16);
    for (size_t j = 0; j < write.data.size(); ++j) {
      write.data[j] = static_cast<uint8_t>(j * 7 + w[0] + w[3] + i);
    }
    writes.push_back(std::move(write));
  }
  *used = at < size ? at : size;
  return writes;
}

inline std::vector<uint8_t> DecodeFlash(bool raw, const uint8_t* data, size_t size) {
  std::vector<uint8_t> flash;
  if (raw) {
    flash.assign(2 * kFuzzAreaSize, 0xFF);
    std::copy(data, data + std::min<size_t>(size, flash.size()), flash.begin());
    return flash;
  }
  flash = FuzzBaseImage();
  for (size_t at = 0; at + 3 <= size; at += 3) {
    size_t offset = (data[at] | (data[at + 1] << 8)) % flash.size();
    flash[offset] ^= data[at + 2];
  }
  return flash;
}

// True when every write the driver answered with success reads back as written.
inline bool BootOnImageHolds(const uint8_t* data, size_t size) {
  if (size == 0) return true;
  size_t used = 0;
  std::vector<Write> writes = DecodeWrites(data, size, &used);
  host::MachineConfig config = FuzzAreas();
  config.flash_image = DecodeFlash((data[0] & 0x80) != 0, data + used, size - used);
  Outcome outcome = CheckAnsweredWrites(config, writes);
  for (const std::string& failure : outcome.failures) std::fprintf(stderr, "%s\n", failure.c_str());
  return outcome.holds();
}

}  // namespace answered_writes
