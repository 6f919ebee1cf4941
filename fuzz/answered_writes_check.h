// What a write answered EFI_SUCCESS promises, checked from outside: boot varstore_smm on a flash
// as it is given (damaged, stray bits, duplicate records, anything), send writes through the
// communication buffer, and check that every answered write reads back with its bytes and
// attributes in the same boot and after a reboot, and that a write answered with an error left
// the variable at its old or its new value. Shared by the fuzz target that boots on arbitrary
// images, its corpus replay and the table of damaged images.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_status.h"
#include "common/guid.h"
#include "host/counterpart/comm_client.h"
#include "host/machine.h"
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

class Session {
 public:
  explicit Session(host::MachineConfig config) : machine_(std::move(config)) {
    machine_.AddDriver("varstore_smm", VarstoreSmmEntry);
  }
  host::Machine& machine() { return machine_; }

  EFI_STATUS Boot() {
    client_.reset();
    EFI_STATUS status = machine_.Boot().at(0).status;
    client_ = std::make_unique<host::CommClient>(machine_.platform().smm());
    return status;
  }
  void Reset() {
    client_.reset();
    machine_.Reset();
  }
  host::CommClient& client() { return *client_; }

  std::optional<Value> Read(const Write& w) {
    host::VariableValue v = client_->GetVariable(w.name, w.guid, 0x20000);
    if (v.status != EFI_SUCCESS) return std::nullopt;
    return Value{v.attributes, v.data};
  }

 private:
  host::Machine machine_;
  std::unique_ptr<host::CommClient> client_;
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

}  // namespace answered_writes
