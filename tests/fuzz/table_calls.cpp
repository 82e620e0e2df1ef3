// Every row of the API table as a call entry: each argument is drawn from
// its parameter type. Descriptor handles are made fresh for the call through
// the table's own create rows and, most of the time, set through one of its
// set rows with random arguments; they are destroyed at the end of the call.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "fuzz/fuzz.h"
#include "ovra_extra.h"

namespace fuzz {
namespace {

// Opaque objects the library hands out: pointers to structs.
template <typename T>
constexpr bool kIsObject = std::is_pointer<T>::value && std::is_class<std::remove_pointer_t<T>>::value;

// Enums of the base library have no fixed underlying type: a value outside
// their range is undefined in C++, so stay inside it unless asked.
template <typename E>
constexpr int enumMax() {
  if constexpr (std::is_same<E, ovraDataType_t>::value) return 31;
  if constexpr (std::is_same<E, ovraTensorLayout_t>::value || std::is_same<E, ovraActivationMode_t>::value) return 15;
  if constexpr (std::is_same<E, ovraSeqDataLayout_t>::value) return 7;
  if constexpr (std::is_same<E, ovraQuantizeRoundMode_t>::value || std::is_same<E, ovraRandRngType_t>::value) return 3;
  if constexpr (std::is_same<E, ovraActivationPreference_t>::value ||
                std::is_same<E, ovraComputationPreference_t>::value ||
                std::is_same<E, ovraNanPropagation_t>::value)
    return 1;
  return -1;  // the library's own enums have an int underlying type: any value
}

// Create, destroy and set functions of each object type.
template <typename T>
struct ObjectOps {
  static inline std::function<ovraStatus_t(T*)> create;
  static inline std::function<ovraStatus_t(T)> destroy;
  static inline std::vector<std::function<ovraStatus_t(Call&, T)>> setters;
};

constexpr int kMaxDepth = 2;
constexpr size_t kArray = 64;      // distinct entries of an array argument
// An array argument's length is the caller's promise, which the library cannot
// check: the array is long enough for any count the checks let through (the
// largest is 1024 entries), its distinct entries repeated.
constexpr size_t kArrayBytes = 1024 * sizeof(void*);
constexpr size_t kHostBytes = 1 << 16;

template <typename T>
T makeObject(Call& c) {
  if (c.rng.chance(8)) return nullptr;
  if constexpr (std::is_same<T, ovraHandle_t>::value) {
    return c.handle;
  } else if constexpr (std::is_same<T, ovraTensorDescriptor_t>::value) {
    return c.randomTensorDesc();
  } else {
    using Ops = ObjectOps<T>;
    if (!Ops::create || c.depth >= kMaxDepth) return nullptr;
    T obj = nullptr;
    if (Ops::create(&obj) != OVRA_STATUS_SUCCESS || obj == nullptr) return nullptr;
    if (Ops::destroy) {
      auto destroy = Ops::destroy;
      c.atEnd([destroy, obj] { destroy(obj); }, obj);
    }
    if (!Ops::setters.empty() && c.rng.chance(80)) {
      ++c.depth;
      Ops::setters[c.rng.below(Ops::setters.size())](c, obj);
      --c.depth;
    }
    return obj;
  }
}

void* devicePointer(Call& c) {
  if (c.rng.chance(10)) return nullptr;
  static const size_t kSizes[] = {1, 16, 64, 1024, 4096, 65536};
  return c.deviceBlock(c.rng.pick(kSizes));
}

// One argument of type T.
template <typename T>
T arg(Call& c) {
  using U = std::remove_cv_t<T>;
  if constexpr (kIsObject<U>) {
    return makeObject<U>(c);
  } else if constexpr (std::is_pointer<U>::value) {
    using P = std::remove_cv_t<std::remove_pointer_t<U>>;
    if constexpr (std::is_void<P>::value) {
      return devicePointer(c);
    } else if constexpr (kIsObject<P>) {
      // An array of objects (or an out slot of a create row).
      if (c.rng.chance(8)) return nullptr;
      P* a = static_cast<P*>(c.hostBlock(kArrayBytes));
      const P one = makeObject<P>(c);
      for (size_t i = 0; i < kArray; ++i) a[i] = (i == 0 || c.rng.chance(50)) ? one : makeObject<P>(c);
      for (size_t i = kArray; i < kArrayBytes / sizeof(P); ++i) a[i] = a[i % kArray];
      return a;
    } else if constexpr (std::is_pointer<P>::value) {
      // An array of device pointers.
      if (c.rng.chance(8)) return nullptr;
      void** a = static_cast<void**>(c.hostBlock(kArrayBytes));
      for (size_t i = 0; i < kArray; ++i) a[i] = devicePointer(c);
      for (size_t i = kArray; i < kArrayBytes / sizeof(void*); ++i) a[i] = a[i % kArray];
      return reinterpret_cast<U>(a);
    } else {
      // Host values, in or out, zeroed (a valid value of every scalar type).
      if (c.rng.chance(10)) return nullptr;
      return static_cast<U>(c.hostBlock(kHostBytes));
    }
  } else if constexpr (std::is_same<U, bool>::value) {
    return c.rng.chance(50);
  } else if constexpr (std::is_enum<U>::value) {
    constexpr int kMax = enumMax<U>();
    if (kMax < 0 || c.options.wild_enums) {
      return static_cast<U>(c.rng.chance(70) ? static_cast<int>(c.rng.below(9)) - 1
                                             : static_cast<int>(edgeInt(c.rng, false)));
    }
    return static_cast<U>(c.rng.below(kMax + 1));
  } else if constexpr (std::is_floating_point<U>::value) {
    return static_cast<U>(wildFloat(c.rng));
  } else if constexpr (std::is_same<U, size_t>::value) {
    static const size_t kSizes[] = {0, 1, 64, 4096, 1 << 20, SIZE_MAX, SIZE_MAX / 2, size_t{1} << 40};
    return c.rng.chance(50) ? c.rng.pick(kSizes) : static_cast<size_t>(c.rng.below(1 << 16));
  } else if constexpr (std::is_integral<U>::value) {
    return static_cast<U>(c.size(wildInt(c.rng)));
  } else {
    static_assert(std::is_integral<U>::value, "no generator for this parameter type");
  }
}

template <typename R>
ovraStatus_t asStatus(R r) {
  if constexpr (std::is_same<R, ovraStatus_t>::value) {
    return r;
  } else {
    (void)r;
    return OVRA_STATUS_SUCCESS;
  }
}

// What a caller promises that drawn arguments may not keep. RoI align reads
// one rois descriptor per image of its first input before any check bounds
// the image count: a count past the arrays' entries is brought within them.
template <typename Fn, typename Tuple>
void keepPromises(Fn fn, Tuple& args) {
  if constexpr (std::is_convertible<decltype(&ovraRoialign), Fn>::value) {  // the entry points are noexcept
    if (fn != static_cast<Fn>(&ovraRoialign)) return;
    const ovraTensorDescriptor_t* inputs = std::get<2>(args);
    if (!inputs || !inputs[0] || !std::get<4>(args)) return;
    constexpr int64_t kEntries = kArrayBytes / sizeof(void*);
    ovraTensorLayout_t layout;
    ovraDataType_t dtype;
    int n = 0;
    int64_t dims[16];
    if (ovraGetTensorDescriptor_v2(inputs[0], &layout, &dtype, &n, dims) != OVRA_STATUS_SUCCESS || n < 1 || n > 16 ||
        dims[0] <= kEntries)
      return;
    dims[0] = kEntries;
    ovraSetTensorDescriptor_v2(inputs[0], layout, dtype, n, dims);
  } else {
    (void)fn, (void)args;
  }
}

// Calls fn with generated arguments; first (when set) replaces the first.
// A workspace query's answer (its size_t out argument) goes to the call.
template <typename R, typename First, typename... Rest>
ovraStatus_t invoke(Call& c, R (*fn)(First, Rest...), const First* first, bool workspace_query = false) {
  // Arguments are drawn in order, left to right.
  std::tuple<std::remove_cv_t<First>, std::remove_cv_t<Rest>...> args{first ? *first : arg<First>(c),
                                                                      arg<Rest>(c)...};
  keepPromises(fn, args);
  const ovraStatus_t st = c.run([&] {
    if constexpr (std::is_void<R>::value) {
      std::apply(fn, args);
      return OVRA_STATUS_SUCCESS;
    } else {
      return asStatus(std::apply(fn, args));
    }
  });
  if (workspace_query) {
    std::apply(
        [&](const auto&... a) {
          const auto note = [&](const auto& x) {
            if constexpr (std::is_same<std::decay_t<decltype(x)>, size_t*>::value)
              if (x != nullptr) c.answered(st, *x);
          };
          (note(a), ...);
        },
        args);
  }
  return st;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Fills the object tables from one row.
template <typename R, typename First, typename... Rest>
void enroll(const std::string& name, R (*fn)(First, Rest...)) {
  using F = std::remove_cv_t<First>;
  if constexpr (sizeof...(Rest) == 0 && std::is_pointer<F>::value && kIsObject<std::remove_pointer_t<F>>) {
    using T = std::remove_pointer_t<F>;
    if (startsWith(name, "ovraCreate") && !ObjectOps<T>::create)
      ObjectOps<T>::create = [fn](T* out) { return asStatus(fn(out)); };
  }
  if constexpr (sizeof...(Rest) == 0 && kIsObject<F> && std::is_same<R, ovraStatus_t>::value) {
    if (startsWith(name, "ovraDestroy")) ObjectOps<F>::destroy = fn;
  }
  if constexpr (kIsObject<F> && !std::is_same<F, ovraHandle_t>::value) {
    if (startsWith(name, "ovraSet")) {
      ObjectOps<F>::setters.push_back([fn](Call& c, F obj) { return c.setter(invoke(c, fn, &obj)); });
    }
  }
}

template <typename R, typename First, typename... Rest>
Entry entry(const char* name, R (*fn)(First, Rest...)) {
  enroll(name, fn);
  using F = std::remove_cv_t<First>;
  if constexpr (sizeof...(Rest) == 0 && kIsObject<F> && std::is_same<R, ovraStatus_t>::value) {
    if (startsWith(name, "ovraDestroy")) {
      // The object is gone after a successful call: no second destroy.
      return Entry{name, false,
                   [fn](Call& c) {
                     const F obj = arg<F>(c);
                     const ovraStatus_t st = c.run([&] { return fn(obj); });
                     if (st == OVRA_STATUS_SUCCESS) c.forget(obj);
                     return st;
                   },
                   0};
    }
  }
  if constexpr (sizeof...(Rest) == 0 && std::is_pointer<F>::value && kIsObject<std::remove_pointer_t<F>>) {
    if (startsWith(name, "ovraCreate")) {
      // The object made into the out slot belongs to the call: destroyed at its end.
      using T = std::remove_pointer_t<F>;
      return Entry{name, false,
                   [fn](Call& c) {
                     const F slot = arg<F>(c);
                     const T before = slot ? *slot : nullptr;
                     const ovraStatus_t st = c.run([&] { return asStatus(fn(slot)); });
                     if (slot && *slot && *slot != before && ObjectOps<T>::destroy) {
                       auto destroy = ObjectOps<T>::destroy;
                       const T obj = *slot;
                       c.atEnd([destroy, obj] { destroy(obj); }, obj);
                     }
                     return st;
                   },
                   0};
    }
  }
  const bool workspace_query = std::string(name).find("WorkspaceSize") != std::string::npos;
  return Entry{name, false,
               [fn, workspace_query](Call& c) {
                 return invoke(c, fn, static_cast<const First*>(nullptr), workspace_query);
               },
               std::is_same<R, ovraStatus_t>::value ? 0 : 1};
}

std::vector<Entry> makeTable() {
  std::vector<Entry> t;
  // Objects of the base library the rows take.
  ObjectOps<ovraActivationDescriptor_t>::create = ovraCreateActivationDescriptor;
  ObjectOps<ovraActivationDescriptor_t>::destroy = ovraDestroyActivationDescriptor;
  ObjectOps<ovraRandGenerator_t>::create = [](ovraRandGenerator_t* g) {
    return ovraRandCreateGenerator(g, OVRA_RAND_RNG_PHILOX);
  };
  ObjectOps<ovraRandGenerator_t>::destroy = ovraRandDestroyGenerator;
  t.push_back(entry("ovraSetActivationDescriptor", &ovraSetActivationDescriptor));
  t.push_back(entry("ovraRandSetPhiloxOffset", &ovraRandSetPhiloxOffset));
  t.push_back(entry("ovraCastDataType", &ovraCastDataType));
#define OVRA_API(row, ret, name, ...) t.push_back(entry(#name, &name));
#include "ovra_extra/api_table.def"
#undef OVRA_API
  // The recorder mode is process-wide and writes case files into the
  // working directory: not a call to draw at random.
  t.erase(std::remove_if(t.begin(), t.end(), [](const Entry& e) { return e.name == "ovraExtraSetGenCaseMode"; }),
          t.end());
  return t;
}

}  // namespace

const std::vector<Entry>& tableEntries() {
  static const std::vector<Entry> table = makeTable();
  return table;
}

}  // namespace fuzz
