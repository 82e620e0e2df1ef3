#include "kernels/fuse_layernorm/norm_test_util.h"

#include <cmath>
#include <cstring>
#include <random>

#include "core/logging.h"
#include "emu_control.h"
#include "kesh_types.h"

namespace norm_test {

namespace {
size_t sizeOf(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_FLOAT ? 4 : 2; }
}  // namespace

double roundTo(ovraDataType_t dtype, double x) {
  const float f = static_cast<float>(x);
  switch (dtype) {
    case OVRA_DTYPE_HALF:
      return kesh::halfBitsToFloat(kesh::floatToHalfBits(f));
    case OVRA_DTYPE_BFLOAT16:
      return kesh::bfloat16BitsToFloat(kesh::floatToBfloat16Bits(f));
    default:
      return f;
  }
}

Tensor::Tensor(ovraDataType_t type, std::vector<int> dims) : dtype(type) {
  for (int d : dims) elements_ *= static_cast<size_t>(d);
  EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(vuskMalloc(&ptr, std::max<size_t>(bytes(), 1)), vuskSuccess);
}

Tensor::~Tensor() {
  vuskFree(ptr);
  ovraDestroyTensorDescriptor(desc);
}

size_t Tensor::bytes() const { return elements_ * sizeOf(dtype); }

void Tensor::upload(const std::vector<double>& values) {
  ASSERT_EQ(values.size(), elements_);
  std::vector<unsigned char> raw(bytes());
  for (size_t i = 0; i < elements_; ++i) {
    const float f = static_cast<float>(values[i]);
    if (dtype == OVRA_DTYPE_FLOAT) {
      std::memcpy(&raw[4 * i], &f, 4);
    } else {
      const uint16_t b = dtype == OVRA_DTYPE_HALF ? kesh::floatToHalfBits(f) : kesh::floatToBfloat16Bits(f);
      std::memcpy(&raw[2 * i], &b, 2);
    }
  }
  ASSERT_EQ(vuskMemcpy(ptr, raw.data(), raw.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
}

std::vector<double> Tensor::download() const {
  std::vector<unsigned char> raw(bytes());
  EXPECT_EQ(vuskMemcpy(raw.data(), ptr, raw.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  std::vector<double> out(elements_);
  for (size_t i = 0; i < elements_; ++i) {
    if (dtype == OVRA_DTYPE_FLOAT) {
      float f;
      std::memcpy(&f, &raw[4 * i], 4);
      out[i] = f;
    } else {
      uint16_t b;
      std::memcpy(&b, &raw[2 * i], 2);
      out[i] = dtype == OVRA_DTYPE_HALF ? kesh::halfBitsToFloat(b) : kesh::bfloat16BitsToFloat(b);
    }
  }
  return out;
}

std::vector<double> Tensor::fillUniform(uint32_t seed, double lo, double hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::vector<double> v(elements_);
  for (double& x : v) x = roundTo(dtype, dist(gen));
  upload(v);
  return v;
}

std::vector<double> rowNormReference(const RowNormRef& p, const std::vector<double>& x, int batch, int ci,
                                     std::vector<double>* pre) {
  std::vector<double> out(x.size());
  if (pre) pre->assign(x.size(), 0.0);
  std::vector<double> row(ci);
  for (int r = 0; r < batch; ++r) {
    for (int j = 0; j < ci; ++j) {
      double v = x[static_cast<size_t>(r) * ci + j];
      if (p.bias) v += (*p.bias)[j];
      if (p.residual) v += (*p.residual)[static_cast<size_t>(r) * ci + j];
      row[j] = v;
      if (pre) (*pre)[static_cast<size_t>(r) * ci + j] = v;
    }
    double sum = 0, sumsq = 0;
    for (double v : row) sum += v;
    const double mean = sum / ci;
    for (double v : row) sumsq += p.mode == OVRA_TRANSFORMER_LAYERNORM ? (v - mean) * (v - mean) : v * v;
    for (int j = 0; j < ci; ++j) {
      double y;
      if (p.mode == OVRA_TRANSFORMER_LAYERNORM) {
        y = (row[j] - mean) / std::sqrt(sumsq / ci + p.eps);
      } else if (p.mode == OVRA_TRANSFORMER_RMSNORM) {
        y = row[j] / std::sqrt(sumsq / ci + p.eps);
      } else {
        y = p.scale * row[j] / std::max(std::sqrt(sumsq), p.eps);
      }
      if (p.mode != OVRA_TRANSFORMER_SCALENORM) {
        if (p.norm_scale) y *= (*p.norm_scale)[j];
        if (p.norm_bias) y += (*p.norm_bias)[j];
      }
      out[static_cast<size_t>(r) * ci + j] = y;
    }
  }
  return out;
}

double diff1(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += std::fabs(got[i] - want[i]);
    den += std::fabs(want[i]);
  }
  return den > 0 ? num / den : num;
}

double diff2(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

void DeviceTest::SetUp() {
  emu::reset();
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
}

void DeviceTest::TearDown() {
  ovraDestroy(handle);
  emu::reset();
}

void DeviceTest::useModel(const std::string& model) { ASSERT_TRUE(emu::setDeviceModel(0, model)); }

NormTensors::NormTensors(const NormCall& c) {
  const ovraDataType_t d = c.dtype;
  input = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  norm_scale = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  norm_bias = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  residual = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  bias = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  output = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  output_before_norm = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  input_desc = input->desc;
  norm_scale_desc = norm_scale->desc;
  norm_bias_desc = norm_bias->desc;
  residual_desc = residual->desc;
  bias_desc = bias->desc;
  output_desc = output->desc;
  output_before_norm_desc = output_before_norm->desc;
  input_ptr = input->ptr;
  norm_scale_ptr = norm_scale->ptr;
  norm_bias_ptr = norm_bias->ptr;
  residual_ptr = residual->ptr;
  bias_ptr = bias->ptr;
  output_ptr = output->ptr;
  output_before_norm_ptr = output_before_norm->ptr;
}

ovraStatus_t runFuseNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t) {
  ovraFuseNormDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreateFuseNormDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetFuseNormDescriptor(desc, c.eps, c.scale, c.has_norm_scale, c.has_norm_bias, c.has_bias,
                                      c.has_residual, c.store, c.math_pre, c.mode),
            OVRA_STATUS_SUCCESS);
  const ovraStatus_t st = ovraFuseNorm(
      handle, t.null_op_desc ? nullptr : desc, t.input_desc, t.input_ptr, t.norm_scale_desc, t.norm_scale_ptr,
      t.norm_bias_desc, t.norm_bias_ptr, t.residual_desc, t.residual_ptr, t.bias_desc, t.bias_ptr, t.workspace,
      t.workspace_size, t.output_desc, t.output_ptr, t.output_before_norm_desc, t.output_before_norm_ptr);
  ovraDestroyFuseNormDescriptor(desc);
  return st;
}

ovraStatus_t runFuseLayerNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t) {
  ovraFuseLayerNormDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreateFuseLayerNormDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetFuseLayerNormDescriptor(desc, c.eps, c.has_bias, c.has_residual, c.store, c.math_pre),
            OVRA_STATUS_SUCCESS);
  const ovraStatus_t st = ovraFuseLayerNorm(
      handle, t.null_op_desc ? nullptr : desc, t.input_desc, t.input_ptr, t.norm_scale_desc, t.norm_scale_ptr,
      t.norm_bias_desc, t.norm_bias_ptr, t.residual_desc, t.residual_ptr, t.bias_desc, t.bias_ptr, t.output_desc,
      t.output_ptr, t.output_before_norm_desc, t.output_before_norm_ptr, t.workspace, t.workspace_size);
  ovraDestroyFuseLayerNormDescriptor(desc);
  return st;
}

void takeDeprecationWarning() {
  quill_extra::ScopedLogCapture first;
  ovraFuseLayerNorm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace norm_test
