// libFuzzer entry (built only with clang): the input bytes are the random
// stream of one call of the same call table the driver uses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu_control.h"
#include "fuzz/fuzz.h"

namespace {

struct Setup {
  Setup() {
    setenv("OVRA_MIN_LOG_LEVEL", "ERROR", 1);
    fuzz::installLogTap(false);
    fuzz::setUpEmulator();
    for (const fuzz::Entry& e : fuzz::tableEntries()) table.push_back(&e);
    for (const fuzz::Entry& e : fuzz::shapedEntries()) shaped.push_back(&e);
    for (const emu::DeviceModel& m : emu::deviceModels()) models.push_back(m.name);
  }
  std::vector<const fuzz::Entry*> table, shaped;
  std::vector<std::string> models;
  fuzz::Options options;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  fuzz::Rng rng(data, size);
  fuzz::Stats stats;
  const bool use_shaped = rng.chance(50);
  // A fault that is not a crash (kernel error after SUCCESS, unknown status,
  // escaped exception) ends the run like one.
  if (!fuzz::runOne(rng, setup.options, stats, use_shaped ? setup.shaped : setup.table, setup.models)) {
    for (const std::string& f : stats.faults) fprintf(stderr, "fuzz: fault: %s\n", f.c_str());
    abort();
  }
  return 0;
}
