// The random stream, edge values, the per-call resources, the shaper, and
// one driver step (pick a device model and an entry, call, check the queue).
#include <climits>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <streambuf>

#include "emu_control.h"
#include "fuzz/fuzz.h"

namespace fuzz {

const char* volatile g_current_entry = nullptr;
volatile uint64_t g_current_index = 0;

uint64_t Rng::next() {
  ++drawn_;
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

int64_t widePower(Rng& rng) { return int64_t{1} << (16 + rng.below(15)); }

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
  // The first replaced size among the first six, each next one within six after it.
  const int n = options.wide_triples ? 3 : options.limit_pairs ? 2 : 0;
  for (int j = 0, at = -1; j < n; ++j) replaced_[j] = at = at + 1 + static_cast<int>(rng.below(6));
}

int64_t Call::size(int64_t drawn) {
  const int i = static_cast<int>(trace_.sizes.size());
  int member = 0;
  while (member < 3 && replaced_[member] != i) ++member;
  int64_t v = drawn;
  if (member < 3) {
    v = options.wide_triples ? widePower(rng) : limitInt(rng);
    if (member == resized_) v = (v * resize_num_) >> resize_shift_;
    mutation += (mutation.empty() ? (options.wide_triples ? "wide sizes: " : "limit sizes: ") : ", ") +
                std::string("size ") + std::to_string(i) + " = " + std::to_string(v);
  }
  trace_.sizes.push_back(v);
  return v;
}

ovraStatus_t Call::setter(ovraStatus_t status) {
  trace_.setters.push_back(status);
  return status;
}

ovraStatus_t Call::answered(ovraStatus_t status, const size_t& bytes) {
  if (status == OVRA_STATUS_SUCCESS) {
    has_answer = true;
    answer = bytes;
    answer_trace = trace_;
    answer_trace.drawn = rng.drawn();
  }
  if (copying()) throw Answer{};
  return status;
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
  const ovraStatus_t st = setter(
      ovraSetTensorDescriptor_v2(d, layout, dtype, static_cast<int>(dims.size()), dims.empty() ? nullptr : dims.data()));
  if (status != nullptr) *status = st;
  return d;
}

namespace {

// True when the product of |dims| stays below limit.
bool productFits(const std::vector<int64_t>& dims, long double limit) {
  long double p = 1;
  for (int64_t d : dims) p *= std::fabs(static_cast<long double>(d == 0 ? 1 : d));
  return p < limit;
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
  // Far from 64-bit overflow; with wide triples up to the most a descriptor
  // counts (2^63 elements), so that one tensor's bytes can pass 64 bits.
  const long double limit = options.wide_triples ? 0x1p63L : 0x1p62L;
  do {
    for (int64_t& x : dims) x = size(rng.chance(80) ? 1 + static_cast<int64_t>(rng.below(8)) : edgeInt(rng, wide));
  } while (!productFits(dims, limit));
  for (size_t i = 0; i < strides.size(); ++i) strides[i] = rng.chance(80) ? 1 + static_cast<int64_t>(rng.below(64)) : edgeInt(rng, false);
  const ovraTensorLayout_t layout =
      static_cast<ovraTensorLayout_t>(options.wild_enums && rng.chance(5) ? edgeInt(rng, false) : rng.below(11));
  const ovraDataType_t dtype =
      options.wild_enums && rng.chance(5) ? static_cast<ovraDataType_t>(edgeInt(rng, false)) : rng.pick(kAllTypes);
  const int n = rank;
  if (wide) {
    if (rng.chance(70)) {
      setter(ovraSetTensorDescriptor_v2(d, layout, dtype, n, dims.data()));
    } else {
      setter(ovraSetTensorDescriptorEx_v2(d, layout, dtype, n, dims.data(), strides.data()));
    }
  } else {
    std::vector<int> d32(dims.begin(), dims.end()), s32(strides.begin(), strides.end());
    if (rng.chance(70)) {
      setter(ovraSetTensorDescriptor(d, layout, dtype, n, d32.data()));
    } else {
      setter(ovraSetTensorDescriptorEx(d, layout, dtype, n, d32.data(), s32.data()));
    }
  }
  if (rng.chance(10)) setter(ovraSetTensorDescriptorOnchipDataType(d, rng.pick(kAllTypes)));
  if (rng.chance(10))
    setter(ovraSetTensorDescriptorPositionAndScale(d, static_cast<int>(rng.below(32)) - 16, wildFloat(rng)));
  return d;
}

ovraStatus_t Call::run(const std::function<ovraStatus_t()>& fn) {
  emu::setDryMode(dry);
  return fn();
}

// ---- Shaper ----------------------------------------------------------------------------

Shaper::Shaper(Call& call, bool mutate) : call_(call) {
  // Fields past the last one leave the call valid: about one call in five.
  // With limit pairs or wide triples the call's own replaced sizes are the change.
  if (mutate && !call.options.replacesSizes()) target_ = static_cast<int>(call.rng.below(48));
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
  if (call_.options.replacesSizes()) return call_.size(valid);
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
  if (bytes > kMaxBytes || call_.copying()) {
    // Shapes too large for the CPU, and copies, which only ask their query
    // again: host path only.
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

// The fault of a call whose entry returned INTERNAL_ERROR or let an
// exception escape (the barrier's lines since the last take), else empty.
std::string internalFault(const Entry& e, ovraStatus_t st, const std::string& mutation) {
  const std::vector<std::string> escaped = takeEscapedLines();
  const bool internal_error = e.status_kind == 0 && st == OVRA_STATUS_INTERNAL_ERROR;
  if (!internal_error && escaped.empty()) return "";
  std::string fault = e.name + (internal_error ? " returned INTERNAL_ERROR" : " let an exception escape");
  if (!mutation.empty()) fault += " (" + mutation + ")";
  for (const std::string& line : escaped) fault += ": " + line;
  return fault;
}

// What runOne keeps of a call that answered a workspace size.
struct Answered {
  explicit Answered(const Call& call) : bytes(call.answer), mutation(call.mutation), trace(call.answer_trace) {}
  uint64_t bytes;
  std::string mutation;
  Call::Trace trace;
};

// True when `copy`, drawn from the same stream, reached its answer as the
// original did (the same stream values, the same setter statuses, the same
// sizes but the one it resizes): the same query.
bool isSameQuery(const Answered& original, const Call& copy) {
  const Call::Trace& was = original.trace;
  const Call::Trace& now = copy.answer_trace;
  if (!copy.has_answer || now.drawn != was.drawn || now.setters != was.setters || now.sizes.size() != was.sizes.size())
    return false;
  for (size_t i = 0; i < was.sizes.size(); ++i)
    if (now.sizes[i] != was.sizes[i] && !copy.resizes(i)) return false;
  return true;
}

// A copy of the call asked by compareCopies.
struct Copy {
  bool same_query = false;  // answered as the same query
  bool drew_member = true;  // the call drew the resized size before it stopped
  uint64_t answer = 0;
  std::string mutation;
  std::string fault;  // INTERNAL_ERROR or an escaped exception
};

Copy askCopy(const Entry& e, const Rng& start, ovraHandle_t handle, const Options& options,
             const Answered& original, int member, int64_t num, int shift, Stats& stats) {
  Copy result;
  Rng rng = start;
  ovraStatus_t st = OVRA_STATUS_SUCCESS;
  {
    Call copy(rng, handle, options);
    copy.resize(member, num, shift);
    copy.dry = !e.shaped;
    try {
      st = e.run(copy);
    } catch (const Call::Answer&) {
      st = OVRA_STATUS_SUCCESS;
    }
    result.mutation = copy.mutation;
    result.same_query = isSameQuery(original, copy);
    result.answer = copy.answer;
    result.drew_member = false;
    for (size_t i = 0; i < copy.trace().sizes.size(); ++i) result.drew_member = result.drew_member || copy.resizes(i);
    stats.copies += 1;
  }
  const std::string internal = internalFault(e, st, result.mutation);
  if (!internal.empty()) result.fault = internal + " in a copy";
  return result;
}

constexpr uint64_t kNearWrap = uint64_t{1} << 62;

// Asks copies of a call that answered a workspace size (see runOne) and
// appends a fault when four answers at equal steps trace a line past 2^64,
// or when a copy shows an internal error.
bool compareCopies(const Entry& e, const Rng& start, ovraHandle_t handle, const Options& options,
                   const Answered& original, Stats& stats) {
  const auto fail = [&](const std::string& fault) {
    stats.faults.push_back(fault);
    return false;
  };
  for (int member = 0; member < 3; ++member) {
    for (int shift = 1; shift < 16; ++shift) {
      const Copy near = askCopy(e, start, handle, options, original, member, 1, shift, stats);
      if (!near.fault.empty()) return fail(near.fault);
      if (!near.drew_member) break;  // the call stopped before this size
      if (!near.same_query || near.answer < kNearWrap) continue;
      // Steps of an eighth from this size to four times it.
      constexpr int kFirst = 8, kLast = 32;
      std::vector<Copy> line;
      for (int64_t num = kFirst; num <= kLast; ++num) {
        line.push_back(askCopy(e, start, handle, options, original, member, num, shift + 3, stats));
        if (!line.back().fault.empty()) return fail(line.back().fault);
      }
      for (size_t i = 0; i + 3 < line.size(); ++i) {
        const Copy* p[4] = {&line[i], &line[i + 1], &line[i + 2], &line[i + 3]};
        if (!p[0]->same_query || !p[1]->same_query || !p[2]->same_query || !p[3]->same_query) continue;
        const uint64_t step = p[1]->answer - p[0]->answer;  // modulo 2^64
        if (step == 0 || step >= (uint64_t{1} << 63) || p[2]->answer - p[1]->answer != step ||
            p[3]->answer - p[2]->answer != step)
          continue;
        for (int j = 0; j < 3; ++j) {
          if (p[j + 1]->answer >= p[j]->answer) continue;
          return fail(e.name + " answered " + std::to_string(p[j]->answer) + " bytes (" + p[j]->mutation + "), then " +
                      std::to_string(p[j + 1]->answer) + " (" + p[j + 1]->mutation + "), on a line rising by " +
                      std::to_string(step) + " a step: a workspace size wrapped past 64 bits (the call: " +
                      original.mutation + ", answered " + std::to_string(original.bytes) + ")");
        }
      }
      break;  // one line for each size
    }
  }
  return true;
}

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
  const Rng start = rng;
  std::optional<Answered> answered;
  {
    Call call(rng, handle, options);
    call.dry = !e.shaped;
    st = e.run(call);
    mutation = call.mutation;
    if (options.wide_triples && call.has_answer)
      answered.emplace(call);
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
  const std::string internal = internalFault(e, st, mutation);
  if (!internal.empty()) {
    stats.faults.push_back(internal);
    ok = false;
  }
  if (answered) ok = compareCopies(e, start, handle, options, *answered, stats) && ok;
  emu::setDryMode(false);
  ovraDestroy(handle);
  g_current_entry = nullptr;
  return ok;
}

}  // namespace fuzz
