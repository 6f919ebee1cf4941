// differential-campaign: runs mutations number FIRST .. FIRST+COUNT-1 of a seed through the
// variable service and through OpenSSL and prints the four counts; every input the service
// accepts and OpenSSL refuses is written to the output folder. With --replay it runs stored
// inputs instead (the regression files of earlier runs).
//
//   differential-campaign --source DIR --seed S --first I --count N [--out DIR]
//   differential-campaign --source DIR --replay FILE...
//   differential-campaign --source DIR --write-objects DIR   (the unmutated objects)
//   ... --show TEXT [--keep DIR]   prints the outcome of every mutation whose kinds contain TEXT
//                                  (and writes it to DIR)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "tools/differential/differential.h"

namespace {

using differential::Bytes;

int Usage() {
  std::fprintf(stderr,
               "usage: differential-campaign --source DIR --seed S --first I --count N [--out DIR]\n"
               "       differential-campaign --source DIR --replay FILE...\n");
  return 2;
}

void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int Replay(differential::Rig& rig, const std::vector<std::string>& files) {
  int failures = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string object;
    Bytes data;
    size_t index = SIZE_MAX;
    if (differential::DecodeFinding(content, &object, &data)) index = rig.FindObject(object);
    if (index == SIZE_MAX) {
      std::printf("%s: not a finding file\n", file.c_str());
      ++failures;
      continue;
    }
    const differential::Outcome o = rig.Run(index, data);
    const char* status = StatusName(o.service);
    std::printf("%s: %s (service %s, OpenSSL %s)\n", file.c_str(), VerdictName(o.verdict),
                status ? status : "?", o.openssl ? "accepts" : o.openssl_reason.c_str());
    if (o.verdict == differential::Verdict::ServiceOnly) ++failures;
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, out, objectsDir, show, keep;
  uint64_t seed = 1, first = 0, count = 0;
  std::vector<std::string> replay;
  bool replaying = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--source") source = next();
    else if (a == "--seed") seed = std::strtoull(next().c_str(), nullptr, 0);
    else if (a == "--first") first = std::strtoull(next().c_str(), nullptr, 0);
    else if (a == "--count") count = std::strtoull(next().c_str(), nullptr, 0);
    else if (a == "--out") out = next();
    else if (a == "--replay") replaying = true;
    else if (a == "--write-objects") objectsDir = next();
    else if (a == "--show") show = next();
    else if (a == "--keep") keep = next();
    else if (replaying) replay.push_back(a);
    else return Usage();
  }
  if (source.empty()) return Usage();
  differential::Rig rig(source);
  if (replaying) return Replay(rig, replay);
  if (!objectsDir.empty()) {
    // The unmutated objects as finding files, to compare a finding with what it came from.
    std::filesystem::create_directories(objectsDir);
    for (const differential::BaseObject& o : rig.objects()) {
      WriteFile(std::filesystem::path(objectsDir) / (o.name + ".bin"), differential::EncodeFinding(o.name, o.data));
    }
    return 0;
  }

  if (!out.empty()) std::filesystem::create_directories(out);
  differential::Tally tally;
  std::map<std::string, uint64_t> serviceOnly;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = first; i < first + count; ++i) {
    const differential::Mutation m = rig.Mutate(seed, i);
    const differential::BaseObject& object = rig.objects()[m.object];
    const differential::Outcome o = rig.Run(m.object, m.data);
    tally.Add(m, o);
    if (!show.empty() && m.kind.find(show) != std::string::npos) {
      const char* status = StatusName(o.service);
      std::printf("mutation %llu %s %s: %s (service %s, OpenSSL %s)\n", static_cast<unsigned long long>(i),
                  object.name.c_str(), m.kind.c_str(), VerdictName(o.verdict), status ? status : "?",
                  o.openssl ? "accepts" : o.openssl_reason.c_str());
      if (!keep.empty()) {
        std::filesystem::create_directories(keep);
        const std::string name = object.name + "-seed" + std::to_string(seed) + "-" + std::to_string(i) + ".bin";
        WriteFile(std::filesystem::path(keep) / name, differential::EncodeFinding(object.name, m.data));
      }
    }
    if (o.verdict == differential::Verdict::ServiceOnly) {
      ++serviceOnly[object.name + " " + m.kind + " (OpenSSL: " + o.openssl_reason + ")"];
      if (!out.empty()) {
        const std::string name = object.name + "-seed" + std::to_string(seed) + "-" + std::to_string(i) + ".bin";
        WriteFile(std::filesystem::path(out) / name, differential::EncodeFinding(object.name, m.data));
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Lines the campaign script adds up over its processes.
  std::printf("count mutations %llu\n", static_cast<unsigned long long>(count));
  for (int v = 0; v < 4; ++v) {
    std::printf("count %s %llu\n", differential::VerdictName(static_cast<differential::Verdict>(v)),
                static_cast<unsigned long long>(tally.count[v]));
  }
  std::printf("seconds %.1f\n", seconds);
  for (const auto& [reason, n] : tally.openssl_only_reasons) {
    std::printf("openssl-only %llu %s\n", static_cast<unsigned long long>(n), reason.c_str());
  }
  for (const auto& [what, n] : serviceOnly) {
    std::printf("service-only %llu %s\n", static_cast<unsigned long long>(n), what.c_str());
  }
  return tally.count[static_cast<int>(differential::Verdict::ServiceOnly)] == 0 ? 0 : 1;
}
