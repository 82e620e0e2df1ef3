#ifndef OVRA_EXTRA_CORE_TRANSFORMER_DESCRIPTOR_TRAITS_H_
#define OVRA_EXTRA_CORE_TRANSFORMER_DESCRIPTOR_TRAITS_H_
// SmartDescriptor traits of the private descriptors the composite transformer
// operators hold: attention projection and transformer attention. Each
// specialisation stands under its own guard, so that another header declaring
// the same pair (self-attention holds the same descriptors) can be included
// beside this one.
#include "api/api_impl.h"
#include "core/smart_descriptor.h"

#ifndef OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttnProjStruct_DEFINED
#define OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttnProjStruct_DEFINED
OVRA_DESCRIPTOR_TRAITS(ovraTransformerAttnProjStruct*, trelk__ovraCreateTransformerAttnProjDescriptor,
                       trelk__ovraDestroyTransformerAttnProjDescriptor)
#endif

#ifndef OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttentionStruct_DEFINED
#define OVRA_DESCRIPTOR_TRAITS_ovraTransformerAttentionStruct_DEFINED
OVRA_DESCRIPTOR_TRAITS(ovraTransformerAttentionStruct*, trelk__ovraCreateTransformerAttentionDescriptor,
                       trelk__ovraDestroyTransformerAttentionDescriptor)
#endif

#endif  // OVRA_EXTRA_CORE_TRANSFORMER_DESCRIPTOR_TRAITS_H_
