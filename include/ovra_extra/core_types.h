#ifndef OVRA_EXTRA_CORE_TYPES_H_
#define OVRA_EXTRA_CORE_TYPES_H_
/* Public types of the library's core services: the quantize descriptor and
 * the support queries. Included by ovra_extra.h. */
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define OVRA_EXTRA_INT_ENUM_ : int
#else
#define OVRA_EXTRA_INT_ENUM_
#endif

/* How the quantisation parameters apply to a tensor. */
typedef enum ovraQuantizeLayout_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_QUANTIZE_NONE = 0,
  OVRA_QUANTIZE_PER_TENSOR = 1,
  OVRA_QUANTIZE_PER_CHANNEL = 2,
  OVRA_QUANTIZE_PER_TOKEN = 3,
} ovraQuantizeLayout_t;

/* Quantisation mode; other values are stored as given and judged by the
 * operators that read them. */
typedef enum ovraQuantizeMode_t OVRA_EXTRA_INT_ENUM_ {
  OVRA_QUANTIZE_POSITION_SCALE = 1,
} ovraQuantizeMode_t;

/* Quantize descriptor, 56 bytes; operators copy it slot by slot, so its
 * layout is fixed. Created with mode 1, scale 1.0, bit width 8, the rest 0.
 * The device arrays stay the caller's. */
typedef struct ovraQuantizeStruct {
  ovraQuantizeLayout_t layout_; /* offset 0 */
  ovraQuantizeMode_t mode_;     /* 4 */
  int32_t position_;            /* 8 */
  float scale_;                 /* 12 */
  int32_t offset_;              /* 16; 4 bytes of padding follow */
  void* dev_position_;          /* 24: int32 per channel, device memory */
  void* dev_scale_;             /* 32: float per channel, device memory */
  void* dev_offset_;            /* 40: int32 per channel, device memory */
  int32_t quant_bit_size_;      /* 48 */
  bool fake_quant_;             /* 52; 3 bytes of padding follow */
} ovraQuantizeStruct;
typedef ovraQuantizeStruct* ovraQuantizeDescriptor_t;

/* Support queries: operator id (0 to 20), device kind (0 to 11), job type
 * (only 0 is accepted). */
typedef int32_t ovraextraSupportOps_t;
typedef int32_t ovraextraSupportDevices_t;
typedef int32_t ovraextraJobType_t;
#define OVRAEXTRA_DEVICE_COUNT 12

#undef OVRA_EXTRA_INT_ENUM_

#endif /* OVRA_EXTRA_CORE_TYPES_H_ */
