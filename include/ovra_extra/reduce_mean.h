#ifndef OVRA_EXTRA_REDUCE_MEAN_H_
#define OVRA_EXTRA_REDUCE_MEAN_H_
// Public types and functions of: Reduce mean. These functions are exported
// without a profiling wrapper and have no row in the API table, so they are
// declared here directly (inside extern "C").
#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}  // extern "C"
#endif
#endif  // OVRA_EXTRA_REDUCE_MEAN_H_
