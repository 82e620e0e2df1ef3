// Device unit of QDXUnionxWindowAttnLatency: its host launch stubs and the
// device image of its six instances. What it computes: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/window_attention/window_attention_device.h"

WINDOW_ATTN_STUBS(QDXUnionxWindowAttnLatency)

#define WINDOW_ATTN_LATENCY_KERNELS(K) WINDOW_ATTN_INSTANCES(K, QDXUnionxWindowAttnLatency, 26)
OVRA_DEVICE_IMAGE(WINDOW_ATTN_LATENCY_KERNELS)
