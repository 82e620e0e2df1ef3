// Device-image and kernel registration (the device-compiler runtime's load
// and unload calls) and the kernel table that launches look keys up in.
//
// The table maps host stub addresses to kernels. It is an open-addressing hash
// table of fixed size: registration (rare, serialised) writes it, launches read
// it without a lock. So a launch may still be using a kernel record that an
// unregistration or a re-registration has just taken out of the table, and a
// launch log entry may point at one: the registry owns every record it ever
// made (and every image record) until the library is unloaded, and frees them
// all then.
#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "device/emu.h"

namespace {

using vusk_emu::KernelInfo;

constexpr size_t kTableBits = 16;
constexpr size_t kTableSize = size_t{1} << kTableBits;

struct Slot {
  std::atomic<const void*> key{nullptr};
  std::atomic<const KernelInfo*> info{nullptr};
};

struct ImageRecord {
  const KeshKernelEntry* entries = nullptr;  // first kernel entry (after the header)
  std::vector<const void*> stubs;            // registered through this image
  bool live = true;
};

struct Registry {
  std::unique_ptr<Slot[]> table{new Slot[kTableSize]};
  std::mutex mu;  // serialises registration and guards the lists below
  size_t used_slots = 0;
  std::vector<std::string> problems;
  std::vector<std::unique_ptr<KernelInfo>> kernels;  // every record made, live or retired
  std::vector<std::unique_ptr<ImageRecord>> images;

  void problem(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    problems.emplace_back(buf);
    std::fprintf(stderr, "kesh: %s\n", buf);
  }
};

// Made when the library loads, before any library that registers images (they
// all depend on this one), and freed when it unloads, after they have gone.
// Calls that come later still (a stray unregistration) find no registry and do
// nothing.
std::atomic<Registry*> g_registry{nullptr};

struct RegistryLifetime {
  RegistryLifetime() { g_registry.store(new Registry(), std::memory_order_release); }
  ~RegistryLifetime() { delete g_registry.exchange(nullptr, std::memory_order_acq_rel); }
} g_registry_lifetime;

Registry* registry() { return g_registry.load(std::memory_order_acquire); }

size_t hashKey(const void* key) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - kTableBits));
}

// The slot holding key, or the empty slot where it would go (nullptr when full).
Slot* probe(Slot* table, const void* key) {
  size_t h = hashKey(key);
  for (size_t n = 0; n < kTableSize; ++n, h = (h + 1) & (kTableSize - 1)) {
    const void* k = table[h].key.load(std::memory_order_acquire);
    if (k == key || k == nullptr) return &table[h];
  }
  return nullptr;
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

// The stub's own symbol should be the kernel's mangled name. Types the host
// compiler spells differently (the half type) demangle alike, so compare the
// demangled forms when the raw names differ.
void checkStubSymbol(Registry& r, const void* stub, const char* name) {
  Dl_info info;
  if (!dladdr(stub, &info) || !info.dli_sname || info.dli_saddr != stub) return;  // not exported: nothing to compare
  if (std::strcmp(info.dli_sname, name) == 0) return;
  if (demangled(info.dli_sname) == demangled(name)) return;
  r.problem("kernel \"%s\" is registered under host stub symbol \"%s\"", name, info.dli_sname);
}

bool countsAsPointer(const KeshArgSpec& a) { return a.kind == KESH_ARG_POINTER && !(a.flags & KESH_ARG_UNCHECKED); }

}  // namespace

namespace vusk_emu {

const KernelInfo* findKernel(const void* key) {
  Registry* r = registry();
  if (!r) return nullptr;
  Slot* table = r->table.get();
  size_t h = hashKey(key);
  for (size_t n = 0; n < kTableSize; ++n, h = (h + 1) & (kTableSize - 1)) {
    const void* k = table[h].key.load(std::memory_order_acquire);
    if (k == key) return table[h].info.load(std::memory_order_acquire);
    if (k == nullptr) return nullptr;
  }
  return nullptr;
}

}  // namespace vusk_emu

namespace emu {

std::vector<RegisteredKernel> registeredKernels() {
  std::vector<RegisteredKernel> out;
  Registry* reg = registry();
  if (!reg) return out;
  Registry& r = *reg;
  std::lock_guard<std::mutex> lock(r.mu);
  for (size_t i = 0; i < kTableSize; ++i) {
    const KernelInfo* k = r.table[i].info.load(std::memory_order_acquire);
    if (k) out.push_back({k->name, r.table[i].key.load(), static_cast<int>(k->nargs)});
  }
  return out;
}

std::vector<std::string> registrationProblems() {
  Registry* r = registry();
  if (!r) return {};
  std::lock_guard<std::mutex> lock(r->mu);
  return r->problems;
}

}  // namespace emu

extern "C" {

void** __keshRegisterFatBinary(void* fat_bin_wrapper) {
  Registry* reg = registry();
  if (!reg) return nullptr;
  Registry& r = *reg;
  std::lock_guard<std::mutex> lock(r.mu);
  const FatBinWrapper* w = static_cast<const FatBinWrapper*>(fat_bin_wrapper);
  if (!w) {
    r.problem("__keshRegisterFatBinary: null record");
    return nullptr;
  }
  if (w->magic != KESH_FATBIN_MAGIC || w->version != KESH_FATBIN_VERSION) {
    r.problem("__keshRegisterFatBinary: record %p has magic 0x%x version %u", fat_bin_wrapper, w->magic, w->version);
    return nullptr;
  }
  const KeshKernelEntry* image = static_cast<const KeshKernelEntry*>(w->image);
  if (!image || !image[0].name || std::strcmp(image[0].name, KESH_IMAGE_MAGIC) != 0) {
    r.problem("__keshRegisterFatBinary: record %p does not point at a device image", fat_bin_wrapper);
    return nullptr;
  }
  r.images.push_back(std::make_unique<ImageRecord>());
  ImageRecord* rec = r.images.back().get();
  rec->entries = image + 1;
  return reinterpret_cast<void**>(rec);
}

void __keshRegisterFunction(void** image_handle, const char* host_stub, char* device_fun, const char* device_name,
                            int /*thread_limit*/, void* /*tid*/, void* /*bid*/, void* /*dim*/) {
  Registry* reg = registry();
  if (!reg) return;
  Registry& r = *reg;
  std::lock_guard<std::mutex> lock(r.mu);
  ImageRecord* rec = reinterpret_cast<ImageRecord*>(image_handle);
  const char* name = device_name ? device_name : device_fun;
  if (!rec || !rec->live || !host_stub || !name) {
    r.problem("__keshRegisterFunction: bad arguments for \"%s\"", name ? name : "(null)");
    return;
  }
  if (device_fun && device_name && std::strcmp(device_fun, device_name) != 0)
    r.problem("__keshRegisterFunction: names differ: \"%s\" and \"%s\"", device_fun, device_name);
  const KeshKernelEntry* e = rec->entries;
  while (e->name && std::strcmp(e->name, name) != 0) ++e;
  if (!e->name || !e->entry) {
    r.problem("__keshRegisterFunction: kernel \"%s\" is not in its device image", name);
    return;
  }
  const void* stub = host_stub;
  checkStubSymbol(r, stub, name);
  Slot* slot = probe(r.table.get(), stub);
  if (!slot || (slot->key.load() == nullptr && r.used_slots + 1 >= kTableSize / 2)) {
    r.problem("__keshRegisterFunction: kernel table full at \"%s\"", name);
    return;
  }
  if (const KernelInfo* old = slot->info.load()) {
    if (old->name != name) r.problem("__keshRegisterFunction: stub of \"%s\" registered again as \"%s\"", old->name.c_str(), name);
  }
  r.kernels.push_back(std::make_unique<KernelInfo>(KernelInfo{name, e->entry, e->args, e->nargs, false, rec}));
  KernelInfo* info = r.kernels.back().get();
  for (uint32_t i = 0; i < e->nargs; ++i) info->has_pointers |= countsAsPointer(e->args[i]);
  if (slot->key.load() == nullptr) {
    ++r.used_slots;
    slot->info.store(info, std::memory_order_release);
    slot->key.store(stub, std::memory_order_release);
  } else {
    slot->info.store(info, std::memory_order_release);
  }
  rec->stubs.push_back(stub);
}

void __keshUnregisterFatBinary(void** image_handle) {
  Registry* reg = registry();
  if (!reg) return;
  Registry& r = *reg;
  std::lock_guard<std::mutex> lock(r.mu);
  ImageRecord* rec = reinterpret_cast<ImageRecord*>(image_handle);
  if (!rec || !rec->live) return;
  rec->live = false;
  for (const void* stub : rec->stubs) {
    Slot* slot = probe(r.table.get(), stub);
    if (!slot || slot->key.load() != stub) continue;
    const KernelInfo* k = slot->info.load();
    if (k && k->owner == rec) slot->info.store(nullptr, std::memory_order_release);
  }
  rec->stubs.clear();
}

}  // extern "C"
