// The random stream, edge values, the per-call resources, the shaper, and
// one driver step (pick a device model and an entry, call, check the queue).
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <streambuf>

#include "emu_control.h"
#include "fuzz/fuzz.h"

namespace fuzz {

const char* volatile g_current_entry = nullptr;
volatile uint64_t g_current_index = 0;

uint64_t Rng::next() {
  if (data_ != nullptr && pos_ < size_) {
    uint64_t v = 0;
    const size_t n = size_ - pos_ < 8 ? size_ - pos_ : 8;
    std::memcpy(&v, data_ + pos_, n);
    pos_ += n;
    return v;
  }
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

int64_t edgeInt(Rng& rng, bool huge) {
  static const int64_t kSmall[] = {0, 1, -1, 2, 3, 5, 7, 13, 31, 127, 128, 255, 256, 257, 1023, 4099, 65535, 65536,
                                   65537, -2, -128, INT_MAX, INT_MIN, INT_MAX - 1, 1 << 20, 1 << 24, 1 << 30};
  static const int64_t kHuge[] = {int64_t{1} << 31, int64_t{1} << 32, (int64_t{1} << 32) + 1, int64_t{1} << 39,
                                  int64_t{1} << 40, INT64_MAX, INT64_MIN, -(int64_t{1} << 33)};
  if (huge && rng.chance(25)) return rng.pick(kHuge);
  return rng.pick(kSmall);
}

int64_t limitInt(Rng& rng) {
  static const int64_t kLimits[] = {1 << 30, (1 << 30) + 1, (1 << 30) - 1, -(1 << 30), INT_MAX, INT_MAX - 1,
                                    INT_MAX - 63, INT_MIN, INT_MIN + 1, 1 << 23, 3 << 29, INT_MAX / 3};
  return rng.pick(kLimits);
}

int64_t wildInt(Rng& rng) {
  if (rng.chance(70)) return static_cast<int64_t>(rng.below(9));
  return edgeInt(rng, false);
}

float wildFloat(Rng& rng) {
  static const float kEdge[] = {0.0f, 1.0f, -1.0f, 0.5f, 1e-5f, 1e30f, -1e30f, 65504.0f, 1e-40f,
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN()};
  if (rng.chance(50)) return rng.pick(kEdge);
  return static_cast<float>(static_cast<int64_t>(rng.below(2001)) - 1000) / 250.0f;
}

size_t dtypeSize(ovraDataType_t dtype) {
  size_t size = 0;
  if (ovraGetSizeOfDataType(dtype, &size) != OVRA_STATUS_SUCCESS) return 0;
  return size;
}

// ---- Call ----------------------------------------------------------------------------

Call::Call(Rng& r, ovraHandle_t h, const Options& o) : rng(r), handle(h), options(o) {
  if (options.limit_pairs) {
    pair_[0] = static_cast<int>(rng.below(6));
    pair_[1] = pair_[0] + 1 + static_cast<int>(rng.below(6));
  }
}

int64_t Call::size(int64_t drawn) {
  const int i = sizes_++;
  if (i != pair_[0] && i != pair_[1]) return drawn;
  const int64_t v = limitInt(rng);
  mutation += (mutation.empty() ? "limit sizes: " : ", ") + std::string("size ") + std::to_string(i) + " = " +
              std::to_string(v);
  return v;
}

Call::~Call() {
  // Kernels may still use the blocks: wait before anything is freed.
  vuskQueue_t queue = nullptr;
  if (handle != nullptr && ovraGetQueue(handle, &queue) == OVRA_STATUS_SUCCESS) vuskQueueSync(queue);
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) it->second();
  for (void* p : blocks_) vuskFree(p);
  vuskGetLastError();  // a failed call must not leave its error to the next
}

void Call::forget(const void* key) {
  for (auto& c : cleanups_)
    if (key != nullptr && c.first == key) c.second = [] {};
}

void* Call::deviceBlock(size_t bytes) {
  void* p = nullptr;
  if (bytes == 0) bytes = 1;
  if (vuskMalloc(&p, bytes) != vuskSuccess) {
    vuskGetLastError();
    return nullptr;
  }
  vuskMemset(p, 0, bytes);
  blocks_.push_back(p);
  return p;
}

void* Call::hostBlock(size_t bytes) {
  host_.emplace_back(bytes == 0 ? 1 : bytes, 0);
  return host_.back().data();
}

ovraTensorDescriptor_t Call::tensorDesc(ovraTensorLayout_t layout, ovraDataType_t dtype,
                                        const std::vector<int64_t>& dims, ovraStatus_t* status) {
  ovraTensorDescriptor_t d = nullptr;
  if (ovraCreateTensorDescriptor(&d) != OVRA_STATUS_SUCCESS) return nullptr;
  atEnd([d] { ovraDestroyTensorDescriptor(d); });
  const ovraStatus_t st =
      ovraSetTensorDescriptor_v2(d, layout, dtype, static_cast<int>(dims.size()), dims.empty() ? nullptr : dims.data());
  if (status != nullptr) *status = st;
  return d;
}

namespace {

// True when the product of |dims| stays far from 64-bit overflow.
bool productFits(const std::vector<int64_t>& dims) {
  long double p = 1;
  for (int64_t d : dims) p *= std::fabs(static_cast<long double>(d == 0 ? 1 : d));
  return p < 0x1p62L;
}

const ovraDataType_t kAllTypes[] = {OVRA_DTYPE_INVALID, OVRA_DTYPE_HALF,   OVRA_DTYPE_FLOAT,  OVRA_DTYPE_INT8,
                                    OVRA_DTYPE_INT16,   OVRA_DTYPE_INT31,  OVRA_DTYPE_INT32,  OVRA_DTYPE_UINT8,
                                    OVRA_DTYPE_BOOL,    OVRA_DTYPE_INT64,  OVRA_DTYPE_UINT32, OVRA_DTYPE_UINT64,
                                    OVRA_DTYPE_UINT16,  OVRA_DTYPE_DOUBLE, OVRA_DTYPE_COMPLEX_HALF,
                                    OVRA_DTYPE_COMPLEX_FLOAT, OVRA_DTYPE_BFLOAT16};

}  // namespace

ovraTensorDescriptor_t Call::randomTensorDesc() {
  ovraTensorDescriptor_t d = nullptr;
  if (ovraCreateTensorDescriptor(&d) != OVRA_STATUS_SUCCESS) return nullptr;
  atEnd([d] { ovraDestroyTensorDescriptor(d); });
  if (rng.chance(5)) return d;  // never set
  int rank = static_cast<int>(rng.below(9));
  if (rng.chance(3)) rank = rng.chance(50) ? -1 : 9;
  const bool wide = rng.chance(40);
  std::vector<int64_t> dims(rank > 0 ? rank : 0), strides(dims.size());
  do {
    for (int64_t& x : dims) x = size(rng.chance(80) ? 1 + static_cast<int64_t>(rng.below(8)) : edgeInt(rng, wide));
  } while (!productFits(dims));
  for (size_t i = 0; i < strides.size(); ++i) strides[i] = rng.chance(80) ? 1 + static_cast<int64_t>(rng.below(64)) : edgeInt(rng, false);
  const ovraTensorLayout_t layout =
      static_cast<ovraTensorLayout_t>(options.wild_enums && rng.chance(5) ? edgeInt(rng, false) : rng.below(11));
  const ovraDataType_t dtype =
      options.wild_enums && rng.chance(5) ? static_cast<ovraDataType_t>(edgeInt(rng, false)) : rng.pick(kAllTypes);
  const int n = rank;
  if (wide) {
    if (rng.chance(70)) {
      ovraSetTensorDescriptor_v2(d, layout, dtype, n, dims.data());
    } else {
      ovraSetTensorDescriptorEx_v2(d, layout, dtype, n, dims.data(), strides.data());
    }
  } else {
    std::vector<int> d32(dims.begin(), dims.end()), s32(strides.begin(), strides.end());
    if (rng.chance(70)) {
      ovraSetTensorDescriptor(d, layout, dtype, n, d32.data());
    } else {
      ovraSetTensorDescriptorEx(d, layout, dtype, n, d32.data(), s32.data());
    }
  }
  if (rng.chance(10)) ovraSetTensorDescriptorOnchipDataType(d, rng.pick(kAllTypes));
  if (rng.chance(10)) ovraSetTensorDescriptorPositionAndScale(d, static_cast<int>(rng.below(32)) - 16, wildFloat(rng));
  return d;
}

ovraStatus_t Call::run(const std::function<ovraStatus_t()>& fn) {
  emu::setDryMode(dry);
  return fn();
}

// ---- Shaper ----------------------------------------------------------------------------

Shaper::Shaper(Call& call, bool mutate) : call_(call) {
  // Fields past the last one leave the call valid: about one call in five.
  // With limit pairs the call's own pair of sizes is the change.
  if (mutate && !call.options.limit_pairs) target_ = static_cast<int>(call.rng.below(48));
}

Shaper::~Shaper() {
  // Offsets and counts were drawn for the valid shape: after another field
  // changed, a kernel that refuses them is right to fail.
  if (has_indices_ && !call_.mutation.empty() && call_.mutation != "aliased pointer") call_.buffers_valid = false;
}

bool Shaper::hit(const char* what) {
  if (field_++ != target_) return false;
  call_.mutation = std::string(what) + " (field " + std::to_string(target_) + ")";
  return true;
}

int64_t Shaper::dim(int64_t valid) {
  if (call_.options.limit_pairs) return call_.size(valid);
  if (!hit("dim")) return valid;
  static const int64_t kNear[] = {0, 1, -1, 2, 3, 7, 13};
  if (call_.rng.chance(30)) return valid + (call_.rng.chance(50) ? 1 : -1);
  if (call_.rng.chance(50)) return call_.rng.pick(kNear);
  return edgeInt(call_.rng, false);
}

ovraDataType_t Shaper::dtype(ovraDataType_t valid) {
  if (!hit("dtype")) return valid;
  return call_.rng.pick(kAllTypes);
}

float Shaper::real(float valid) { return hit("real") ? wildFloat(call_.rng) : valid; }

bool Shaper::flag(bool valid) { return hit("flag") ? !valid : valid; }

void* Shaper::pointer(size_t bytes, ovraDataType_t dtype, bool holds_indices, bool* allocated) {
  *allocated = false;
  if (hit("pointer")) {
    const uint64_t how = call_.rng.below(3);
    if (how == 0) {
      call_.buffers_valid = false;
      call_.mutation = "null pointer";
      return nullptr;
    }
    if (how == 1 && !holds_indices) {
      // Another tensor of the same type and size (an output over an input):
      // still a valid buffer.
      for (const Block& b : blocks_) {
        if (b.bytes == bytes && b.dtype == dtype) {
          call_.mutation = "aliased pointer";
          return b.ptr;
        }
      }
    }
    // Too small: the kernels would write past it, which only a device that
    // checks its blocks turns into a kernel error.
    call_.buffers_valid = false;
    call_.mutation = "short buffer";
    if (!call_.options.live_small_buffers) call_.dry = true;
    return call_.deviceBlock(bytes / 2);
  }
  constexpr size_t kMaxBytes = size_t{16} << 20;
  if (bytes > kMaxBytes) {
    // Shapes too large for the CPU: host path only.
    call_.dry = true;
    call_.buffers_valid = false;
    return call_.deviceBlock(64);
  }
  void* p = call_.deviceBlock(bytes);
  *allocated = p != nullptr;
  if (p != nullptr && !holds_indices) blocks_.push_back({p, bytes, dtype});
  return p;
}

Shaper::Tensor Shaper::tensor(ovraDataType_t type, std::vector<int64_t> dims, bool holds_indices) {
  Tensor t;
  if (hit("rank")) {
    if (!dims.empty() && call_.rng.chance(50)) {
      dims.pop_back();
    } else {
      dims.push_back(1 + static_cast<int64_t>(call_.rng.below(3)));
    }
  }
  for (int64_t& d : dims) d = dim(d);
  t.dtype = holds_indices ? type : dtype(type);
  t.dims = dims;
  ovraStatus_t st = OVRA_STATUS_SUCCESS;
  t.desc = call_.tensorDesc(OVRA_LAYOUT_ARRAY, t.dtype, dims, &st);
  // Bytes of the described tensor; a refused or overflowing shape gets a
  // token block and runs on the host path only.
  long double elements = 1;
  for (int64_t d : dims) elements *= static_cast<long double>(d < 0 ? 0 : d);
  const long double bytes = elements * static_cast<long double>(dtypeSize(t.dtype) == 0 ? 1 : dtypeSize(t.dtype));
  if (st != OVRA_STATUS_SUCCESS || bytes > 0x1p40L) {
    call_.dry = true;
    call_.buffers_valid = false;
    t.bytes = 64;
  } else {
    t.bytes = static_cast<size_t>(bytes);
  }
  t.ptr = pointer(t.bytes, t.dtype, holds_indices, &t.allocated);
  return t;
}

void* Shaper::workspace(size_t bytes) {
  bool allocated = false;
  return pointer(bytes, OVRA_DTYPE_UINT8, true, &allocated);
}

void Shaper::fill(const Tensor& t, double lo, double hi) {
  if (!t.allocated || call_.dry) return;
  const size_t size = dtypeSize(t.dtype);
  if (size == 0) return;
  const size_t n = t.bytes / size;
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(lo + (hi - lo) * static_cast<double>(call_.rng.below(1u << 20)) / (1u << 20));
  std::vector<uint8_t> bytes(t.bytes);
  static const std::pair<ovraDataType_t, vuskDataType_t> kCast[] = {
      {OVRA_DTYPE_HALF, VUSK_FLOAT16}, {OVRA_DTYPE_FLOAT, VUSK_FLOAT32}, {OVRA_DTYPE_BFLOAT16, VUSK_BFLOAT16},
      {OVRA_DTYPE_INT8, VUSK_INT8},    {OVRA_DTYPE_INT16, VUSK_INT16},   {OVRA_DTYPE_INT32, VUSK_INT32},
      {OVRA_DTYPE_UINT8, VUSK_UINT8},  {OVRA_DTYPE_INT64, VUSK_INT64},   {OVRA_DTYPE_DOUBLE, VUSK_FLOAT64}};
  for (const auto& c : kCast) {
    if (c.first != t.dtype) continue;
    if (vuskCastDataType(v.data(), VUSK_FLOAT32, bytes.data(), c.second, static_cast<int>(n), nullptr) ==
        vuskSuccess) {
      vuskMemcpy(t.ptr, bytes.data(), t.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
    }
    return;
  }
}

void Shaper::fillInts(const Tensor& t, const std::vector<int32_t>& values) {
  has_indices_ = true;
  if (!t.allocated || call_.dry) return;
  const size_t bytes = values.size() * sizeof(int32_t);
  if (t.dtype != OVRA_DTYPE_INT32 || bytes > t.bytes) return;
  vuskMemcpy(t.ptr, values.data(), bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
}

// ---- one driver step --------------------------------------------------------------------

void setUpEmulator() {
  emu::reset();
  emu::setLaunchLogCapacity(0);  // the driver reads statuses, not the log
}

namespace {

// Line by line pass-through of the log's screen stream that keeps the
// barrier's lines, from "[api]" on.
class LogTap : public std::streambuf {
 public:
  LogTap(std::streambuf* next, bool echo) : next_(next), echo_(echo) {}

  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(kept_);
    return lines;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) {
      line_ += s[i];
      if (s[i] == '\n') endLine();
    }
    return n;
  }
  int sync() override { return echo_ ? next_->pubsync() : 0; }

 private:
  void endLine() {
    const size_t at = line_.find("] internal error: ");
    // A call that throws on every path could log without end: a few lines name it.
    if (at != std::string::npos && kept_.size() < 4) {
      const size_t from = line_.rfind('[', at);
      kept_.push_back(line_.substr(from, line_.size() - 1 - from));
    }
    if (echo_) next_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    line_.clear();
  }

  std::streambuf* next_;
  const bool echo_;
  std::mutex mutex_;
  std::string line_;
  std::vector<std::string> kept_;
};

LogTap* g_log_tap = nullptr;  // lives as long as std::cout may write to it

std::vector<std::string> takeEscapedLines() { return g_log_tap ? g_log_tap->take() : std::vector<std::string>{}; }

}  // namespace

void installLogTap(bool echo) {
  if (g_log_tap != nullptr) return;
  g_log_tap = new LogTap(std::cout.rdbuf(), echo);
  std::cout.rdbuf(g_log_tap);
}

bool runOne(Rng& rng, const Options& options, Stats& stats, const std::vector<const Entry*>& entries,
            const std::vector<std::string>& models) {
  const Entry& e = *entries[rng.below(entries.size())];
  g_current_entry = e.name.c_str();
  if (!models.empty()) emu::setDeviceModel(0, models[rng.below(models.size())]);
  ovraHandle_t handle = nullptr;
  if (ovraCreate(&handle) != OVRA_STATUS_SUCCESS) {
    stats.faults.push_back("ovraCreate failed");
    return false;
  }
  bool ok = true;
  takeEscapedLines();
  ovraStatus_t st = OVRA_STATUS_SUCCESS;
  std::string mutation;
  {
    Call call(rng, handle, options);
    call.dry = !e.shaped;
    st = e.run(call);
    mutation = call.mutation;
    ++stats.calls;
    stats.shaped += e.shaped ? 1 : 0;
    stats.mutated += call.mutation.empty() ? 0 : 1;
    stats.dry += call.dry ? 1 : 0;
    ++stats.statuses[e.status_kind == 0 ? static_cast<int>(st) : -1];
    if (e.status_kind == 0 && (static_cast<int>(st) < 0 || static_cast<int>(st) > OVRA_STATUS_NUMERICAL_OVERFLOW)) {
      stats.faults.push_back(e.name + ": unknown status " + std::to_string(static_cast<int>(st)));
      ok = false;
    }
    if (e.status_kind == 0 && st == OVRA_STATUS_SUCCESS) ++stats.success[e.name];
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    const vuskError_t sync = vuskQueueSync(queue);
    if (st == OVRA_STATUS_SUCCESS && e.status_kind == 0 && call.buffers_valid && !call.dry) {
      ++stats.synced;
      if (sync != vuskSuccess) {
        stats.faults.push_back(e.name + " returned SUCCESS" + (call.mutation.empty() ? "" : " (" + call.mutation + ")") +
                               " but the queue reports: " + vuskGetErrorStr(sync) + " " + emu::lastErrorDetail());
        ok = false;
      }
    }
  }
  // After the call's own clean-up, which calls the library too.
  const std::vector<std::string> escaped = takeEscapedLines();
  const bool internal_error = e.status_kind == 0 && st == OVRA_STATUS_INTERNAL_ERROR;
  if (internal_error || !escaped.empty()) {
    std::string fault = e.name + (internal_error ? " returned INTERNAL_ERROR" : " let an exception escape");
    if (!mutation.empty()) fault += " (" + mutation + ")";
    for (const std::string& line : escaped) fault += ": " + line;
    stats.faults.push_back(fault);
    ok = false;
  }
  emu::setDryMode(false);
  ovraDestroy(handle);
  g_current_entry = nullptr;
  return ok;
}

}  // namespace fuzz
