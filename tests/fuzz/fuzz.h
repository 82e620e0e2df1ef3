#ifndef TESTS_FUZZ_FUZZ_H_
#define TESTS_FUZZ_FUZZ_H_
// Random calls into the library: one call = one entry of the call table run
// with arguments drawn from a random stream, inside a Call that owns every
// descriptor and device block it made. The stream is either seeded (the
// driver) or read from a byte string (the libFuzzer entry).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ovra.h"
#include "vusk.h"

namespace fuzz {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  Rng(const uint8_t* data, size_t size) : data_(data), size_(size), state_(size) {}
  uint64_t next();
  uint64_t drawn() const { return drawn_; }  // values taken so far
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
  template <typename T, size_t N>
  const T& pick(const T (&values)[N]) {
    return values[below(N)];
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0, pos_ = 0;
  uint64_t state_;
  uint64_t drawn_ = 0;
};

// Values that break arithmetic: 0, 1, -1, primes, powers of two and their
// neighbours, 32-bit limits. huge adds values past 32 bits.
int64_t edgeInt(Rng& rng, bool huge);
// Mostly small non-negative sizes, sometimes an edge value.
int64_t wildInt(Rng& rng);
float wildFloat(Rng& rng);

// Sizes at the 32-bit limits and near them (2^30, INT32_MAX, INT32_MIN, ...):
// products of two of them pass 64 bits once a small factor joins.
int64_t limitInt(Rng& rng);
// Moderate powers of two, 2^16 to 2^30: none near a 32-bit limit, but three
// of them (2^20, 2^21, 2^24) multiply past 64 bits.
int64_t widePower(Rng& rng);

struct Options {
  bool wild_enums = false;          // platform enums outside their range too
  bool live_small_buffers = false;  // run calls with too-small device buffers on the device
  bool limit_pairs = false;         // two size fields of a call at once at 32-bit limits
  bool wide_triples = false;        // three size fields of a call at once at moderate powers of two
  bool replacesSizes() const { return limit_pairs || wide_triples; }
};

// The resources of one call; the destructor waits for the queue, then
// destroys and frees everything the call made.
class Call {
 public:
  Call(Rng& rng, ovraHandle_t handle, const Options& options);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Rng& rng;
  ovraHandle_t handle;
  const Options& options;
  bool dry = false;           // host path only: no device code runs
  bool buffers_valid = true;  // every buffer is as large as its descriptor says
  std::string mutation;       // the one field changed from a valid call, if any
  int depth = 0;              // nesting of generated objects (setters make objects)

  // Zeroed device memory of at least one byte; null when it cannot be had.
  void* deviceBlock(size_t bytes);
  // Zeroed host memory that lives until the end of the call.
  void* hostBlock(size_t bytes);
  // Runs fn at the end of the call (objects are destroyed in reverse order);
  // forget(key) drops the cleanups of an object the call itself destroyed.
  void atEnd(std::function<void()> fn, const void* key = nullptr) { cleanups_.push_back({key, std::move(fn)}); }
  void forget(const void* key);
  // A tensor descriptor set from the given fields (the setter's status is
  // returned in *status when given).
  ovraTensorDescriptor_t tensorDesc(ovraTensorLayout_t layout, ovraDataType_t dtype, const std::vector<int64_t>& dims,
                                    ovraStatus_t* status = nullptr);
  // A random tensor descriptor: rank 0-8 (sometimes beyond), edge dims, any
  // data type and layout, strides or not.
  ovraTensorDescriptor_t randomTensorDesc();
  // Runs the library call under this call's execution mode.
  ovraStatus_t run(const std::function<ovraStatus_t()>& fn);
  // One size the call draws (an integer argument, a dim, a descriptor's
  // count), counted in order: with limit_pairs, two of the first dozen are
  // replaced by limit values (a pair of sizes that is valid alone), with
  // wide_triples three of the first eighteen by widePower values; the
  // other sizes stay as drawn. The value as drawn otherwise.
  int64_t size(int64_t drawn);
  // Makes this call a copy of the one its stream drew with one replaced
  // size (0, 1, 2: first, second, third) times num / 2^shift. A copy ends at
  // its workspace query: answered() throws Answer, so that nothing after the
  // query runs again; its tensors get token blocks.
  void resize(int member, int64_t num, int shift) { resized_ = member, resize_num_ = num, resize_shift_ = shift; }
  bool copying() const { return resized_ >= 0; }
  // True when size i (in drawing order) is the one a copy resizes.
  bool resizes(size_t i) const { return copying() && replaced_[resized_] == static_cast<int>(i); }
  struct Answer {};
  // What shaped the call so far: the sizes it drew (as returned), the
  // statuses of the descriptor setters it called, the stream values taken.
  struct Trace {
    std::vector<int64_t> sizes;
    std::vector<ovraStatus_t> setters;
    uint64_t drawn = 0;
  };
  const Trace& trace() const { return trace_; }
  // Records the status of a descriptor setter; returns it.
  ovraStatus_t setter(ovraStatus_t status);
  // Records the size a workspace query answered; returns its status.
  ovraStatus_t answered(ovraStatus_t status, const size_t& bytes);
  bool has_answer = false;  // a workspace query answered SUCCESS
  uint64_t answer = 0;      // with this size
  Trace answer_trace;       // and what shaped the call up to it

 private:
  Trace trace_;
  int replaced_[3] = {-1, -1, -1};  // the ones replaced, with limit_pairs or wide_triples
  int resized_ = -1;
  int64_t resize_num_ = 1;
  int resize_shift_ = 0;
  std::vector<void*> blocks_;
  std::vector<std::vector<uint8_t>> host_;
  std::vector<std::pair<const void*, std::function<void()>>> cleanups_;
};

// Element size of a data type (0 for an invalid one).
size_t dtypeSize(ovraDataType_t dtype);

// Builds a call from a valid description; when mutating, exactly one field
// read through it (a dim, the rank, a data type, a scalar, a flag, a
// pointer) is replaced by an edge value; with limit_pairs or wide_triples,
// two or three of its sizes (dims and counts, through Call::size) instead.
class Shaper {
 public:
  Shaper(Call& call, bool mutate);
  ~Shaper();

  int64_t dim(int64_t valid);
  int count(int valid) { return static_cast<int>(dim(valid)); }
  ovraDataType_t dtype(ovraDataType_t valid);
  float real(float valid);
  bool flag(bool valid);
  // An enum or mode: mutated to any value in [lo, hi].
  template <typename E>
  E mode(E valid, int lo, int hi) {
    if (!hit("mode")) return valid;
    return static_cast<E>(lo + static_cast<int>(call_.rng.below(static_cast<uint64_t>(hi - lo + 1))));
  }

  struct Tensor {
    ovraTensorDescriptor_t desc = nullptr;
    void* ptr = nullptr;
    ovraDataType_t dtype = OVRA_DTYPE_INVALID;
    std::vector<int64_t> dims;
    size_t bytes = 0;
    bool allocated = false;  // ptr holds bytes (not null, not short, not shared)
  };
  // A device tensor: every dim, the rank, the data type and the pointer are
  // fields; the block holds what the (possibly mutated) descriptor says.
  // Index tensors (counts, offsets) keep their type and are never aliased:
  // their contents must stay valid for the kernels to stay in bounds.
  Tensor tensor(ovraDataType_t dtype, std::vector<int64_t> dims, bool holds_indices = false);
  // Device workspace of the queried size (a field: null or short).
  void* workspace(size_t bytes);
  // Uniform values in [lo, hi) stored in the tensor's type; ints exactly.
  void fill(const Tensor& t, double lo, double hi);
  void fillInts(const Tensor& t, const std::vector<int32_t>& values);

 private:
  bool hit(const char* what);
  void* pointer(size_t bytes, ovraDataType_t dtype, bool holds_indices, bool* allocated);
  Call& call_;
  bool has_indices_ = false;
  int field_ = 0;
  int target_ = -1;
  struct Block {
    void* ptr;
    size_t bytes;
    ovraDataType_t dtype;
  };
  std::vector<Block> blocks_;  // candidates for an aliased pointer
};

// One entry point the driver can call.
struct Entry {
  std::string name;
  bool shaped;  // built from a valid call (device code runs); else generic and dry
  std::function<ovraStatus_t(Call&)> run;
  int status_kind;  // 0: returns a status; 1: returns bool or nothing
};

// Every exported API row, with arguments generated from their types.
const std::vector<Entry>& tableEntries();
// Calls built from valid shapes of the operator families.
const std::vector<Entry>& shapedEntries();

// Counts of what the driver saw.
struct Stats {
  uint64_t calls = 0, shaped = 0, synced = 0, mutated = 0, dry = 0;
  uint64_t copies = 0;  // copies of workspace queries asked (wide_triples)
  std::map<int, uint64_t> statuses;        // status (-1: returns no status) -> count
  std::map<std::string, uint64_t> success;  // entry -> SUCCESS count
  std::vector<std::string> faults;
};

// Runs one call of the entry chosen by the stream; records in stats.
// Returns false when the call showed a fault (also appended to stats).
// With wide_triples, a workspace query answered SUCCESS is asked again by
// copies of the call with one of its three replaced sizes changed, every
// other draw the same: halved step by step until a copy answers 2^62 bytes
// or more, then at equal steps from there to four times it. Four answers at
// equal steps that rise by one amount modulo 2^64 yet fall below one
// another lie on a line that passes 2^64: the query answered its wrap,
// which no sanitizer reports. (A correct query answers below 2^64; an
// algorithm that changes between the steps breaks the line.)
bool runOne(Rng& rng, const Options& options, Stats& stats, const std::vector<const Entry*>& entries,
            const std::vector<std::string>& models);

// Fresh devices and default emulator state for the driver.
void setUpEmulator();

// An exception that escapes an exported function is a missing check: its
// barrier returns INTERNAL_ERROR (or false, or nothing) and logs an Error
// line "[api] internal error: <what>". The tap keeps those lines from the
// log's screen stream for runOne; echo passes every line on to stdout.
// Call before the first library call (the logger keeps the stream it finds)
// and with the minimum log level at most ERROR.
void installLogTap(bool echo);

// Where the driver is, for a crash report.
extern const char* volatile g_current_entry;
extern volatile uint64_t g_current_index;

}  // namespace fuzz

#endif  // TESTS_FUZZ_FUZZ_H_
