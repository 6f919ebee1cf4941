// The publishers' own signed updates (tests/data/realworld/secureboot-objects) applied through the
// communication buffer to a platform holding the Microsoft KEK and db of a production virtual
// firmware (tests/data/realworld/ovmf-ms-vars) and the Red Hat PK: each update that its keys
// authorize is taken with the attributes its publisher signed, merges into the database once and
// is a no-op the second time; a one-bit change anywhere it is signed is refused and changes nothing.
#include <algorithm>

#include "tests/secureboot/secure_boot_rig.h"

namespace sbtest {
namespace {

enum class Target { Kek, Db, Dbx };

struct PublishedUpdate {
  const char* name;
  Target target;
  // What authorizes it on this platform: nothing (signed by another vendor's PK), the KEK CA 2011
  // that KEK holds from the start, or the KEK 2K CA 2023 that the KEK update adds.
  enum { kNever, kKek2011, kKek2023 } needs;
};

// The Red Hat KEK update first: the others depend on what KEK holds.
const PublishedUpdate kUpdates[] = {
    {"kek_update_redhat_pk1", Target::Kek, PublishedUpdate::kKek2011},  // signed by the Red Hat PK
    {"kek_update_windows_oem_devices_pk", Target::Kek, PublishedUpdate::kNever},
    {"kek_update_dell_pk1", Target::Kek, PublishedUpdate::kNever},
    {"kek_update_hp_pk1", Target::Kek, PublishedUpdate::kNever},
    {"db_windows_uefi_ca_2023", Target::Db, PublishedUpdate::kKek2011},
    {"db_ms_uefi_ca_2023", Target::Db, PublishedUpdate::kKek2011},
    {"db_ms_option_rom_uefi_ca_2023", Target::Db, PublishedUpdate::kKek2011},
    {"dbx_x64_2024_07", Target::Dbx, PublishedUpdate::kKek2011},
    {"dbx_x64_latest", Target::Dbx, PublishedUpdate::kKek2011},
    {"dbx_x64_kek2011_pr448", Target::Dbx, PublishedUpdate::kKek2011},  // all already in dbx
    {"dbx_x64_single_2EA557C4_pr448", Target::Dbx, PublishedUpdate::kKek2011},
    {"dbx_2024_optional", Target::Dbx, PublishedUpdate::kKek2011},
    {"dbx_svn", Target::Dbx, PublishedUpdate::kKek2011},
    {"dbx_x64_kek2023_pr448", Target::Dbx, PublishedUpdate::kKek2023},
};

// One-bit changes of an update: where, as an offset into the update.
struct Tamper {
  const char* what;
  size_t (*offset)(const Bytes& update);
};

uint32_t DescriptorLength(const Bytes& update) {
  uint32_t length;
  std::memcpy(&length, update.data() + 16, 4);
  return length;
}

const Tamper kTampers[] = {
    {"a payload bit", [](const Bytes& u) { return 16 + DescriptorLength(u) + (u.size() - 16 - DescriptorLength(u)) / 2; }},
    {"the last payload bit", [](const Bytes& u) { return u.size() - 1; }},
    {"a signature bit", [](const Bytes& u) { return 16 + size_t{DescriptorLength(u)} - 1; }},
    {"a time stamp bit (the second)", [](const Bytes&) { return size_t{6}; }},
    {"a time stamp bit (the year)", [](const Bytes&) { return size_t{0}; }},
};

class PublisherObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.BootFactorySetupMode();
    // The owner enrols the production key set in Setup mode, PK last (unsigned enrolment: the
    // descriptor is made by efitools with the test key, at the key set's own time stamp).
    const std::string when = "2025-03-10 02:53:39";
    for (auto [name, file] : {std::pair{u"KEK", "KEK.esl"}, {u"db", "db.esl"}, {u"dbx", "dbx.esl"}}) {
      Bytes list = ReadFile(DataPath(std::string("realworld/ovmf-ms-vars/") + file));
      std::string variable(name, name + std::char_traits<char16_t>::length(name));
      ASSERT_EQ(m_.Set(name, GuidOf(name), kTimeAuth, peer_.Sign(variable, list, "pk", when)),
                EFI_SUCCESS)
          << file;
    }
    std::string redHat = peer_.Pem(DataPath("realworld/secureboot-objects/certs/pk_redhat_pk1_from_p7.der"));
    ASSERT_EQ(m_.Set(u"PK", EFI_GLOBAL_VARIABLE, kTimeAuth,
                     peer_.Sign("PK", peer_.SigList(redHat), "pk", when)),
              EFI_SUCCESS);
    m_.Reboot();
    m_.ExpectMode(Mode::User, 1, "the production key set enrolled");
  }

  static std::u16string NameOf(Target t) {
    return t == Target::Kek ? u"KEK" : t == Target::Db ? u"db" : u"dbx";
  }
  static const EFI_GUID& GuidOf(const std::u16string& name) {
    return name == u"KEK" || name == u"PK" ? EFI_GLOBAL_VARIABLE : EFI_IMAGE_SECURITY_DATABASE_GUID;
  }

  struct Databases {
    std::optional<Bytes> kek, db, dbx;
    bool operator==(const Databases&) const = default;
  };
  Databases Snapshot() {
    return {m_.Get(u"KEK", EFI_GLOBAL_VARIABLE), m_.Get(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID),
            m_.Get(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID)};
  }

  EFI_STATUS Apply(const PublishedUpdate& u, const Bytes& update, uint32_t attributes = kTimeAuthAppend) {
    std::u16string name = NameOf(u.target);
    return m_.Set(name, GuidOf(name), attributes, update);
  }

  // Every change of the update is refused and leaves the databases and the flash as they were.
  void ExpectTamperedRefused(const PublishedUpdate& u, const Bytes& update) {
    const Databases before = Snapshot();
    const uint64_t writes = m_.FlashWrites();
    for (const Tamper& t : kTampers) {
      Bytes changed = update;
      changed[t.offset(update)] ^= 0x01;
      EXPECT_EQ(Apply(u, changed), EFI_SECURITY_VIOLATION) << u.name << " with " << t.what << " changed";
    }
    EXPECT_EQ(Apply(u, update, kTimeAuth), EFI_SECURITY_VIOLATION)
        << u.name << " with attributes it was not signed with (0x27)";
    EXPECT_EQ(Snapshot(), before) << u.name;
    EXPECT_EQ(m_.FlashWrites(), writes) << u.name << ": a refused update wrote flash";
  }

  // Taken: the database keeps its old value and gains exactly the new signatures, each once; the
  // second time nothing is written.
  void ExpectApplied(const PublishedUpdate& u, const Bytes& update) {
    std::u16string name = NameOf(u.target);
    const Bytes before = m_.Get(name, GuidOf(name)).value_or(Bytes{});
    const std::vector<SigEntry> old = Entries(before);
    std::vector<SigEntry> expectedNew;
    for (const SigEntry& e : Entries(PayloadOf(update))) {
      if (!Contains(old, e) && !Contains(expectedNew, e)) expectedNew.push_back(e);
    }
    ASSERT_EQ(Apply(u, update), EFI_SUCCESS) << u.name;
    const Bytes after = m_.Get(name, GuidOf(name)).value_or(Bytes{});
    ASSERT_GE(after.size(), before.size()) << u.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
        << u.name << ": the entries already there changed";
    std::vector<SigEntry> added = Entries(Bytes(after.begin() + before.size(), after.end()));
    ASSERT_EQ(added.size(), expectedNew.size()) << u.name;
    for (size_t i = 0; i < added.size(); ++i) {
      EXPECT_TRUE(added[i].SameSignature(expectedNew[i]) && added[i].owner == expectedNew[i].owner)
          << u.name << ": new entry " << i;
    }

    const uint64_t writes = m_.FlashWrites();
    EXPECT_EQ(Apply(u, update), EFI_SUCCESS) << u.name << " applied again";
    EXPECT_EQ(m_.FlashWrites(), writes) << u.name << " applied again wrote flash";
    EXPECT_EQ(m_.Get(name, GuidOf(name)), after);
  }

  // Applies every update in order with KEK 2023 present or not, and checks what each does.
  void ApplyAll(bool kek2023) {
    for (const PublishedUpdate& u : kUpdates) {
      SCOPED_TRACE(u.name);
      const Bytes update = ReadFile(DataPath(std::string("realworld/secureboot-objects/auth/") + u.name + ".auth"));
      ASSERT_FALSE(update.empty());
      // Without KEK 2023 the platform keeps the KEK it was shipped with.
      if (u.target == Target::Kek && u.needs != PublishedUpdate::kNever && !kek2023) continue;
      ExpectTamperedRefused(u, update);
      bool authorized = u.needs == PublishedUpdate::kKek2011 ||
                        (u.needs == PublishedUpdate::kKek2023 && kek2023);
      if (authorized) {
        ExpectApplied(u, update);
      } else {
        const Databases before = Snapshot();
        EXPECT_EQ(Apply(u, update), EFI_SECURITY_VIOLATION) << "not authorized by this platform's keys";
        EXPECT_EQ(Snapshot(), before);
      }
    }
    const Databases applied = Snapshot();
    m_.Reboot();
    EXPECT_EQ(Snapshot(), applied) << "the updates survive a reboot";
    m_.ExpectMode(Mode::User, 1, "after the updates");
  }

  SecureBootMachine m_;
  Efitools peer_;
};

TEST_F(PublisherObjects, UpdatesUnderTheKek2011) {
  ApplyAll(/*kek2023=*/false);
}

TEST_F(PublisherObjects, UpdatesAfterTheKek2023UpdateIncludingOneSignedUnderIt) {
  const Bytes kekUpdate = ReadFile(DataPath("realworld/secureboot-objects/auth/kek_update_redhat_pk1.auth"));
  ASSERT_FALSE(kekUpdate.empty());
  ExpectTamperedRefused(kUpdates[0], kekUpdate);
  ExpectApplied(kUpdates[0], kekUpdate);
  Bytes kek2023 = ReadFile(DataPath("realworld/secureboot-objects/certs/kek_ms_2k_ca_2023.der"));
  std::vector<SigEntry> kek = Entries(*m_.Get(u"KEK", EFI_GLOBAL_VARIABLE));
  EXPECT_TRUE(std::any_of(kek.begin(), kek.end(), [&](const SigEntry& e) { return e.data == kek2023; }));
  ApplyAll(/*kek2023=*/true);
}

}  // namespace
}  // namespace sbtest
