#ifndef OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_YOLO_DEVICE_H_
#define OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_YOLO_DEVICE_H_
// Device bodies of the grid families (YOLOv2, YOLOv3, YOLOv4, YOLOv5,
// PP-YOLO): the decoders, the whole-image detection of the single kernels,
// and the stages of the block pipelines (decode, per-class NMS, top-k)
// with their workspace records. What they compute: docs/kernels.md,
// "Detection output". Device code only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/detection_output/detection_device.h"
#include "kernels/detection_output/detection_output_kernels.h"

namespace detection_device {

enum class Decoder {
  kV2,      // channels second, anchors in grid cells, softmax classes
  kScaled,  // YOLOv3, YOLOv4, PP-YOLO: sigmoid centre with scale_x_y, exp size
  kV5,      // 2 * sigmoid - 0.5 centre, (2 * sigmoid)^2 size
};

inline uint64_t ceilDivU(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The maps of one call and how to decode them. Records: per box, x1, y1,
// x2, y2 (normalised to [0, 1] of the image), objectness and num_class
// scores (objectness times class probability), each as stored in T.
struct Grid {
  Decoder decoder;
  YoloParam param;
  int64_t num_input, num_class, num_anchor;
  float width_image, height_image;
  bool single_label;

  int64_t H(int64_t i) const { return param.input_h[i]; }
  int64_t W(int64_t i) const { return param.input_w[i]; }
  int64_t values() const { return 5 + num_class; }
  int64_t boxes() const {
    int64_t n = 0;
    for (int64_t i = 0; i < num_input; ++i) n += H(i) * W(i) * num_anchor;
    return n;
  }
  bool sane() const {
    if (num_input < 0 || num_input > MAX_FEATURE_MAP_NUM || num_class < 0 || num_anchor < 0) return false;
    for (int64_t i = 0; i < num_input; ++i)
      if (param.input_h[i] < 0 || param.input_w[i] < 0) return false;
    return true;
  }
  template <typename T>
  bool buffersOk(int64_t num_batch, const T* bias) const {
    const uint64_t es = sizeof(T), N = static_cast<uint64_t>(num_batch), V = static_cast<uint64_t>(values());
    const uint64_t A = static_cast<uint64_t>(num_anchor);
    for (int64_t i = 0; i < num_input; ++i)
      if (!extentOk(reinterpret_cast<const void*>(param.input_ptr[i]),
                    {N, static_cast<uint64_t>(H(i)), static_cast<uint64_t>(W(i)), A, V, es}))
        return false;
    const uint64_t anchor_values = decoder == Decoder::kV2 ? 2 * A : 2 * A * static_cast<uint64_t>(num_input);
    return extentOk(bias, {anchor_values, es});
  }

  // The record of anchor a at cell (h, w) of map i in image b.
  template <typename T>
  void decode(int64_t b, int64_t i, int64_t h, int64_t w, int64_t a, const T* bias, float* rec) const {
    const T* map = reinterpret_cast<const T*>(param.input_ptr[i]);
    const int64_t Hi = H(i), Wi = W(i), V = values(), A = num_anchor, C = num_class;
    // Value k of this anchor: channels second for YOLOv2, last for the others.
    const auto at = [&](int64_t k) {
      return decoder == Decoder::kV2 ? load(map, ((b * A * V + a * V + k) * Hi + h) * Wi + w)
                                     : load(map, (((b * Hi + h) * Wi + w) * A + a) * V + k);
    };
    float cx, cy, bw, bh;
    if (decoder == Decoder::kV2) {
      cx = (static_cast<float>(w) + sigmoid(at(0))) / static_cast<float>(Wi);
      cy = (static_cast<float>(h) + sigmoid(at(1))) / static_cast<float>(Hi);
      bw = clampedExp(at(2)) * load(bias, 2 * a) / static_cast<float>(Wi);
      bh = clampedExp(at(3)) * load(bias, 2 * a + 1) / static_cast<float>(Hi);
    } else {
      const float aw = load(bias, 2 * (i * A + a)), ah = load(bias, 2 * (i * A + a) + 1);
      if (decoder == Decoder::kScaled) {
        const float s = param.scale_x_y[i], shift = 0.5f * (s - 1.0f);
        cx = (static_cast<float>(w) + sigmoid(at(0)) * s - shift) / static_cast<float>(Wi);
        cy = (static_cast<float>(h) + sigmoid(at(1)) * s - shift) / static_cast<float>(Hi);
        bw = clampedExp(at(2)) * aw / width_image;
        bh = clampedExp(at(3)) * ah / height_image;
      } else {
        cx = (static_cast<float>(w) + 2.0f * sigmoid(at(0)) - 0.5f) / static_cast<float>(Wi);
        cy = (static_cast<float>(h) + 2.0f * sigmoid(at(1)) - 0.5f) / static_cast<float>(Hi);
        const float sw = 2.0f * sigmoid(at(2)), sh = 2.0f * sigmoid(at(3));
        bw = sw * sw * aw / width_image;
        bh = sh * sh * ah / height_image;
      }
    }
    const bx::Box box = asStored<T>(centred(cx, cy, bw, bh));
    const float obj = sigmoid(at(4));
    rec[0] = box.x1, rec[1] = box.y1, rec[2] = box.x2, rec[3] = box.y2, rec[4] = asStored<T>(obj);
    float* score = rec + 5;
    if (decoder == Decoder::kV2) {
      // Softmax over the class logits.
      float top = -INFINITY;
      for (int64_t c = 0; c < C; ++c) top = std::max(top, at(5 + c));
      double sum = 0.0;
      for (int64_t c = 0; c < C; ++c) sum += std::exp(static_cast<double>(at(5 + c) - top));
      for (int64_t c = 0; c < C; ++c)
        score[c] = asStored<T>(obj * static_cast<float>(std::exp(static_cast<double>(at(5 + c) - top)) / sum));
    } else {
      for (int64_t c = 0; c < C; ++c) score[c] = asStored<T>(obj * sigmoid(at(5 + c)));
    }
    if (single_label && C > 0) {
      // Only the best class (the first of equal ones) keeps its score.
      int64_t best = 0;
      for (int64_t c = 1; c < C; ++c)
        if (score[c] > score[best]) best = c;
      for (int64_t c = 0; c < C; ++c)
        if (c != best) score[c] = 0.0f;
    }
  }
};

inline bool anyAbove(const float* rec, int64_t num_class, float thresh) {
  for (int64_t c = 0; c < num_class; ++c)
    if (rec[5 + c] > thresh) return true;
  return false;
}

inline void clipRecord(float* rec) {
  const bx::Box b = bx::clip({rec[0], rec[1], rec[2], rec[3]}, 1.0f, 1.0f, 0.0f);
  rec[0] = b.x1, rec[1] = b.y1, rec[2] = b.x2, rec[3] = b.y2;
}

// Per-class suppression of records: the candidates of classes [c0, c1)
// whose score passes the threshold, each class ranked and suppressed apart,
// appended class by class. rec_at(k) gives record k of n.
template <typename RecAt>
void suppressRecords(int64_t n, RecAt&& rec_at, int64_t c0, int64_t c1, float thresh, const Suppression& s,
                     size_t cap, std::vector<Det>* kept) {
  std::vector<std::vector<Det>> by_class(static_cast<size_t>(std::max<int64_t>(0, c1 - c0)));
  for (int64_t k = 0; k < n; ++k) {
    const float* rec = rec_at(k);
    if (rec == nullptr) continue;
    for (int64_t c = c0; c < c1; ++c) {
      const float score = rec[5 + c];
      if (score > thresh) by_class[static_cast<size_t>(c - c0)].push_back({{rec[0], rec[1], rec[2], rec[3]}, score,
                                                                          static_cast<int>(c), k});
    }
  }
  for (std::vector<Det>& cand : by_class) suppressClass(std::move(cand), s, cap, kept);
}

// ---- single kernels: every image whole ------------------------------------------------

// What one whole-image kernel is asked: rows per image `limit` at most, each
// class keeps at most `cap` before the ranking, boxes clipped when clip is
// set, coordinates scaled by (sx, sy) in the rows.
struct GridDetect {
  float thresh;
  Suppression suppression;
  bool clip;
  size_t cap, limit;
  float sx, sy;
};

// Kept detections of image b, best first; records holds the image's
// records (src of a Det is its record).
template <typename T>
std::vector<Det> gridImage(const Grid& g, const T* bias, int64_t b, const GridDetect& q, std::vector<float>* records) {
  const int64_t V = g.values(), n = g.boxes();
  records->assign(static_cast<size_t>(n * V), 0.0f);
  int64_t k = 0;
  for (int64_t i = 0; i < g.num_input; ++i)
    for (int64_t h = 0; h < g.H(i); ++h)
      for (int64_t w = 0; w < g.W(i); ++w)
        for (int64_t a = 0; a < g.num_anchor; ++a, ++k) {
          float* rec = records->data() + k * V;
          g.decode(b, i, h, w, a, bias, rec);
          if (q.clip) clipRecord(rec);
        }
  std::vector<Det> by_class;
  const float* base = records->data();
  suppressRecords(n, [&](int64_t r) { return base + r * V; }, 0, g.num_class, q.thresh, q.suppression, q.cap,
                  &by_class);
  return topDetections(std::move(by_class), q.limit);
}

// Rows of the whole-image kernels: image b from row b * rows_per_image,
// rows of 7 (plus the box's class scores when with_scores), or YOLOv2's
// 7 planes of rows_per_image rows; count per image. Rows after an image's
// count are not written.
template <typename T>
int gridKernel(const Grid& g, const T* bias, T* output, uint32_t* output_size, int64_t num_batch, const GridDetect& q,
               int64_t rows_per_image, bool channel_major, bool with_scores) {
  if (!g.sane() || num_batch < 0 || !g.buffersOk(num_batch, bias)) return kKernelRefused;
  const uint64_t width = 7 + (with_scores ? static_cast<uint64_t>(g.num_class) : 0);
  if (!extentOk(output, {static_cast<uint64_t>(num_batch), static_cast<uint64_t>(rows_per_image), width, sizeof(T)}) ||
      !extentOk(output_size, {static_cast<uint64_t>(num_batch), 4}))
    return kKernelRefused;
  const bool ok = forEach(num_batch, [&](int64_t b) {
    std::vector<float> records;
    const std::vector<Det> kept = gridImage(g, bias, b, q, &records);
    const int64_t rows = std::min<int64_t>(static_cast<int64_t>(kept.size()), rows_per_image);
    T* out = output + static_cast<uint64_t>(b) * static_cast<uint64_t>(rows_per_image) * width;
    for (int64_t r = 0; r < rows; ++r) {
      const Det& d = kept[static_cast<size_t>(r)];
      if (channel_major) {
        T row[7];
        writeRow7(row, b, d, q.sx, q.sy);
        for (int k = 0; k < 7; ++k) out[k * rows_per_image + r] = row[k];
      } else {
        T* row = out + static_cast<uint64_t>(r) * width;
        writeRow7(row, b, d, q.sx, q.sy);
        if (with_scores)
          for (int64_t c = 0; c < g.num_class; ++c)
            row[7 + c] = dev::fromFloat<T>(records[static_cast<size_t>(d.src * g.values() + 5 + c)]);
      }
    }
    output_size[b] = static_cast<uint32_t>(rows);
  });
  return ok ? kKernelOk : kKernelFailed;
}

// ---- block pipelines ----------------------------------------------------------------------

// Where record j of block `block` of a split over G blocks comes from:
// (map, h, w, anchor), or map -1 for a padding record. by_rows: YOLOv3/v4
// split each map's rows in G slices of ceil(H / G); otherwise (YOLOv5) its
// positions H * W in G slices of ceil(H * W / G).
struct SliceSource {
  int64_t map = -1, h = 0, w = 0, a = 0;
};

inline std::vector<SliceSource> sliceSources(const Grid& g, uint64_t G, uint64_t block, bool by_rows) {
  std::vector<SliceSource> out;
  const int64_t A = g.num_anchor;
  for (int64_t i = 0; i < g.num_input; ++i) {
    const int64_t Hi = g.H(i), Wi = g.W(i);
    if (by_rows) {
      const int64_t rs = static_cast<int64_t>(ceilDivU(static_cast<uint64_t>(Hi), G));
      for (int64_t r = 0; r < rs; ++r) {
        const int64_t h = static_cast<int64_t>(block) * rs + r;
        for (int64_t w = 0; w < Wi; ++w)
          for (int64_t a = 0; a < A; ++a) out.push_back(h < Hi ? SliceSource{i, h, w, a} : SliceSource{});
      }
    } else {
      const int64_t sp = static_cast<int64_t>(ceilDivU(static_cast<uint64_t>(Hi * Wi), G));
      for (int64_t q = 0; q < sp; ++q) {
        const int64_t pos = static_cast<int64_t>(block) * sp + q;
        for (int64_t a = 0; a < A; ++a)
          out.push_back(pos < Hi * Wi ? SliceSource{i, pos / Wi, pos % Wi, a} : SliceSource{});
      }
    }
  }
  return out;
}

// Records of slices over G blocks: sum of the slices' records.
inline uint64_t slicedBoxes(const Grid& g, uint64_t G, bool by_rows) {
  uint64_t n = 0;
  for (int64_t i = 0; i < g.num_input; ++i) {
    const uint64_t Hi = static_cast<uint64_t>(g.H(i)), Wi = static_cast<uint64_t>(g.W(i));
    n += by_rows ? G * static_cast<uint64_t>(g.num_anchor) * Wi * ceilDivU(Hi, G)
                 : static_cast<uint64_t>(g.num_anchor) * G * ceilDivU(Hi * Wi, G);
  }
  return n;
}

inline uint64_t launchBlocks() { return dev::currentLaunch().dim.y; }

// Decode stage: block g writes the records of its slice (padding records
// all 0) at record g * (padded / G), and in counts[g] how many of them
// hold a score above the threshold.
template <typename T>
int decodeStage(const Grid& g, const T* bias, T* decode, uint32_t* counts, uint64_t padded, bool by_rows,
                float thresh) {
  const uint64_t G = launchBlocks();
  if (G == 0 || !g.sane() || !g.buffersOk(1, bias)) return kKernelRefused;
  if (slicedBoxes(g, G, by_rows) != padded) return kKernelRefused;
  const uint64_t V = static_cast<uint64_t>(g.values()), per_block = padded / G;
  if (!extentOk(decode, {padded, V, sizeof(T)}) || !extentOk(counts, {G, 4})) return kKernelRefused;
  const bool ok = forEach(static_cast<int64_t>(G), [&](int64_t block) {
    const std::vector<SliceSource> src = sliceSources(g, G, static_cast<uint64_t>(block), by_rows);
    std::vector<float> rec(V);
    uint32_t n = 0;
    T* out = decode + static_cast<uint64_t>(block) * per_block * V;
    for (size_t j = 0; j < src.size(); ++j) {
      std::fill(rec.begin(), rec.end(), 0.0f);
      if (src[j].map >= 0) g.decode(0, src[j].map, src[j].h, src[j].w, src[j].a, bias, rec.data());
      for (uint64_t k = 0; k < V; ++k) out[j * V + k] = dev::fromFloat<T>(rec[k]);
      n += anyAbove(rec.data(), g.num_class, thresh) ? 1 : 0;
    }
    counts[block] = n;
  });
  return ok ? kKernelOk : kKernelFailed;
}

// NMS stage: block g takes the classes [g * per, (g + 1) * per) of all
// records (blocks whose count is 0 hold no candidate), suppresses each
// class (at most cap kept) and writes rows of 7 (image 0) at row
// g * rows_per_block, their number in nms_counts[g].
template <typename T>
int nmsStage(T* nms, uint32_t* nms_counts, const T* decode, const uint32_t* decode_counts, uint64_t records,
             uint64_t rows_per_block, int64_t num_class, bool clip, float thresh, const Suppression& s) {
  const uint64_t G = launchBlocks();
  if (G == 0 || num_class < 0 || records % G != 0) return kKernelRefused;
  const uint64_t per = ceilDivU(static_cast<uint64_t>(num_class), G);
  if (per == 0 || rows_per_block % per != 0) return kKernelRefused;
  const uint64_t V = 5 + static_cast<uint64_t>(num_class), per_block = records / G, cap = rows_per_block / per;
  if (!extentOk(decode, {records, V, sizeof(T)}) || !extentOk(decode_counts, {G, 4}) ||
      !extentOk(nms, {G, rows_per_block, 7, sizeof(T)}) || !extentOk(nms_counts, {G, 4}))
    return kKernelRefused;
  const bool ok = forEach(static_cast<int64_t>(G), [&](int64_t block) {
    std::vector<float> recs(static_cast<size_t>(records * V));
    std::vector<char> used(static_cast<size_t>(records), 0);
    for (uint64_t r = 0; r < records; ++r) {
      if (decode_counts[r / per_block] == 0) continue;
      float* rec = recs.data() + r * V;
      for (uint64_t k = 0; k < V; ++k) rec[k] = load(decode, static_cast<int64_t>(r * V + k));
      if (clip) clipRecord(rec);
      used[r] = 1;
    }
    const int64_t c0 = std::min<int64_t>(num_class, block * static_cast<int64_t>(per));
    const int64_t c1 = std::min<int64_t>(num_class, c0 + static_cast<int64_t>(per));
    std::vector<Det> kept;
    suppressRecords(static_cast<int64_t>(records),
                    [&](int64_t r) { return used[static_cast<size_t>(r)] ? recs.data() + r * V : nullptr; }, c0, c1,
                    thresh, s, cap, &kept);
    T* out = nms + static_cast<uint64_t>(block) * rows_per_block * 7;
    for (size_t r = 0; r < kept.size(); ++r) writeRow7(out + 7 * r, 0, kept[r]);
    nms_counts[block] = static_cast<uint32_t>(kept.size());
  });
  return ok ? kKernelOk : kKernelFailed;
}

// Top-k stage: the rows of all G blocks (block g's nms_counts[g] rows from
// row g * rows_per_block), the first `limit` in detection order, coordinates
// scaled by (sx, sy), to the output of image 0 (channel_major: YOLOv2's 7
// planes of `limit` rows); the count to output_size[0].
template <typename T>
int topkStage(T* output, uint32_t* output_size, const T* nms, const uint32_t* nms_counts, uint64_t total_rows,
              uint64_t limit, float sx, float sy, bool channel_major) {
  const uint64_t G = launchBlocks();
  if (G == 0 || total_rows % G != 0) return kKernelRefused;
  const uint64_t rows_per_block = total_rows / G;
  if (!extentOk(nms, {total_rows, 7, sizeof(T)}) || !extentOk(nms_counts, {G, 4}) || !extentOk(output_size, {1, 4}))
    return kKernelRefused;
  std::vector<Det> rows;
  for (uint64_t block = 0; block < G; ++block) {
    if (nms_counts[block] > rows_per_block) return kKernelRefused;
    for (uint64_t r = 0; r < nms_counts[block]; ++r) rows.push_back(readRow7(nms + (block * rows_per_block + r) * 7));
  }
  const std::vector<Det> top = topDetections(std::move(rows), static_cast<size_t>(limit));
  if (!extentOk(output, {channel_major ? limit : top.size(), 7, sizeof(T)})) return kKernelRefused;
  for (size_t r = 0; r < top.size(); ++r) {
    if (channel_major) {
      T row[7];
      writeRow7(row, 0, top[r], sx, sy);
      for (int k = 0; k < 7; ++k) output[k * limit + r] = row[k];
    } else {
      writeRow7(output + 7 * r, 0, top[r], sx, sy);
    }
  }
  *output_size = static_cast<uint32_t>(top.size());
  return kKernelOk;
}

// ---- the families' kernels --------------------------------------------------------------

// The suppression of a YOLOv4 variant; false for a value outside 0 to 3.
inline bool yolov4Suppression(ovraNmsType_t nms_type, float thresh, float beta, Suppression* s) {
  if (nms_type < OVRA_DEFAULT_NMS || nms_type > OVRA_DEFAULT_SINGLE_LABEL_NMS) return false;
  *s = Suppression{nms_type == OVRA_GREEDY_NMS || nms_type == OVRA_DIOU_NMS, thresh, beta, 1.0f, 0.0f};
  return true;
}

inline Grid scaledGrid(const YoloParam& param, unsigned num_input, unsigned num_class, unsigned num_anchor,
                       unsigned width_image, unsigned height_image, Decoder decoder, bool single_label) {
  return Grid{decoder,
              param,
              static_cast<int64_t>(num_input),
              static_cast<int64_t>(num_class),
              static_cast<int64_t>(num_anchor),
              static_cast<float>(width_image),
              static_cast<float>(height_image),
              single_label};
}

// YOLOv3 (union and single-block kernels): normalised boxes, clipped when
// clip is set, scaled by the un-normalisation scales in the rows. The
// workspace and the compute preference do not change the result.
template <typename T>
int yolov3Device OVRA_YOLOV3_PARAMS(T) {
  (void)workspace;
  if (clip > 1 || (high_precision != 0 && high_precision != 1)) return kKernelRefused;
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kScaled,
                            false);
  const int64_t boxes = g.boxes(), limit = num_box_limit;
  const GridDetect q{thresh_confidence,        {false, thresh_nms},    clip == 1, static_cast<size_t>(std::min(limit, boxes)),
                     static_cast<size_t>(limit), unnormalize_scale_w, unnormalize_scale_h};
  return gridKernel(g, bias, output, output_size, num_batch, q, std::min(limit, boxes * g.num_class), false, false);
}

// YOLOv4 (union and single-block kernels): per-input scale_x_y, the
// suppression variant, normalised boxes.
template <typename T>
int yolov4Body(T* output, unsigned int* output_size, const YoloParam& param, const T* bias, unsigned num_input,
               unsigned num_class, unsigned num_batch, unsigned num_anchor, unsigned num_box_limit,
               unsigned width_image, unsigned height_image, int high_precision, float thresh_confidence,
               float thresh_nms, float beta, ovraNmsType_t nms_type) {
  Suppression s;
  if ((high_precision != 0 && high_precision != 1) || !yolov4Suppression(nms_type, thresh_nms, beta, &s))
    return kKernelRefused;
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kScaled,
                            nms_type == OVRA_DEFAULT_SINGLE_LABEL_NMS);
  const int64_t boxes = g.boxes(), limit = num_box_limit;
  const GridDetect q{thresh_confidence, s, false, static_cast<size_t>(std::min(limit, boxes)),
                     static_cast<size_t>(limit), 1.0f, 1.0f};
  return gridKernel(g, bias, output, output_size, num_batch, q, std::min(limit, boxes * g.num_class), false, false);
}
template <typename T>
int yolov4UnionDevice OVRA_YOLOV4_PARAMS(T, const) {
  (void)workspace;
  return yolov4Body(const_cast<T*>(output), output_size, param, bias, num_input, num_class, num_batch, num_anchor,
                    num_box_limit, width_image, height_image, high_precision, thresh_confidence, thresh_nms, beta,
                    nms_type);
}
template <typename T>
int yolov4BlockDevice OVRA_YOLOV4_PARAMS(T, ) {
  (void)workspace;
  return yolov4Body(output, output_size, param, bias, num_input, num_class, num_batch, num_anchor, num_box_limit,
                    width_image, height_image, high_precision, thresh_confidence, thresh_nms, beta, nms_type);
}

// PP-YOLO: as YOLOv3, rows of 7 followed by the box's num_class scores.
template <typename T>
int ppyoloDevice(T* output, unsigned int* output_size, YoloParam param, T* bias, T* workspace, unsigned int num_input,
                 unsigned int num_class, unsigned int num_batch, unsigned int num_anchor, unsigned int num_box_limit,
                 unsigned int width_image, unsigned int height_image, unsigned int clip, float unnormalize_scale_w,
                 float unnormalize_scale_h, float thresh_confidence, float thresh_nms) {
  (void)workspace;
  if (clip > 1) return kKernelRefused;
  const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kScaled,
                            false);
  const int64_t boxes = g.boxes(), limit = num_box_limit;
  const GridDetect q{thresh_confidence,        {false, thresh_nms},    clip == 1, static_cast<size_t>(std::min(limit, boxes)),
                     static_cast<size_t>(limit), unnormalize_scale_w, unnormalize_scale_h};
  return gridKernel(g, bias, output, output_size, num_batch, q, std::min(limit, boxes * g.num_class), false, true);
}

// YOLOv5 union kernel (also launched as block tasks): boxes in image pixels.
// num_box must be the maps' box count; boxes_per_core and the scratch
// address only split the device's work.
inline int yolov5UnionDevice OVRA_YOLOV5_UNION_PARAMS {
  (void)scratch, (void)boxes_per_core;
  return withFloatFlag(static_cast<int>(is_float), [&](auto tag) -> int {
    using T = decltype(tag);
    const Grid g = scaledGrid(param, num_input, num_class, num_anchor, width_image, height_image, Decoder::kV5,
                              false);
    if (!g.sane() || g.boxes() != static_cast<int64_t>(num_box)) return kKernelRefused;
    const int64_t limit = num_box_limit;
    const GridDetect q{thresh_confidence, {false, thresh_nms}, false, static_cast<size_t>(limit),
                       static_cast<size_t>(limit), static_cast<float>(width_image), static_cast<float>(height_image)};
    return gridKernel(g, static_cast<const T*>(bias), static_cast<T*>(output), static_cast<uint32_t*>(output_size),
                      num_batch, q, std::min<int64_t>(limit, g.boxes() * g.num_class), false, false);
  });
}

// YOLOv2 on one grid of grid x grid cells: channels second, anchors (w, h)
// in cells, softmax classes; 256 rows per image as 7 planes.
inline Grid yolov2Grid(const void* input, int grid, int num_class, int num_anchor) {
  YoloParam p{};
  p.input_ptr[0] = reinterpret_cast<uint64_t>(input);
  p.input_h[0] = grid;
  p.input_w[0] = grid;
  return Grid{Decoder::kV2, p, 1, num_class, num_anchor, 1.0f, 1.0f, false};
}
constexpr int64_t kYolov2Rows = 256;

inline bool yolov2ScalarsOk(int grid, int num_class, int num_anchor, int num_coords, int num_batch) {
  return grid >= 0 && num_class >= 0 && num_anchor >= 0 && num_coords == 4 && num_batch >= 0;
}

inline int yolov2UnionDevice OVRA_YOLOV2_UNION_PARAMS {
  (void)workspace;
  if (!yolov2ScalarsOk(grid, num_class, num_anchor, num_coords, num_batch) || num_param != num_class + 5 ||
      (high_precision != 0 && high_precision != 1))
    return kKernelRefused;
  const Grid g = yolov2Grid(input, grid, num_class, num_anchor);
  const GridDetect q{thresh_confidence, {false, thresh_nms}, false, kYolov2Rows, kYolov2Rows, 1.0f, 1.0f};
  return withFloatFlag(is_float, [&](auto tag) {
    using T = decltype(tag);
    return gridKernel(g, static_cast<const T*>(bias), static_cast<T*>(output), static_cast<uint32_t*>(output_size),
                      num_batch, q, kYolov2Rows, true, false);
  });
}

// The YOLOv2 block kernel. One image over G >= 2 blocks: block g
// suppresses the classes [g * per, (g + 1) * per), per = ceil(C / G), and
// leaves at most 256 rows of 7 per class at row g * 256 * per of the
// candidate region, their number in block_counts[g], for the top-k kernel.
// Otherwise it writes the images' rows itself.
template <typename T>
int yolov2BlockDevice(T* output, unsigned int* output_size, unsigned int* block_counts, T* candidates, T* input,
                      T* bias, int grid, int num_class, int num_anchor, int num_coords, int num_batch,
                      float thresh_confidence, float thresh_nms) {
  if (!yolov2ScalarsOk(grid, num_class, num_anchor, num_coords, num_batch)) return kKernelRefused;
  const Grid g = yolov2Grid(input, grid, num_class, num_anchor);
  const GridDetect q{thresh_confidence, {false, thresh_nms}, false, kYolov2Rows, kYolov2Rows, 1.0f, 1.0f};
  const uint64_t G = launchBlocks();
  if (num_batch != 1 || G < 2) return gridKernel(g, bias, output, output_size, num_batch, q, kYolov2Rows, true, false);
  const uint64_t per = ceilDivU(static_cast<uint64_t>(num_class), G), rows_per_block = kYolov2Rows * per;
  if (!g.sane() || !g.buffersOk(1, bias) || !extentOk(block_counts, {G, 4}) ||
      !extentOk(candidates, {G, rows_per_block, 7, sizeof(T)}))
    return kKernelRefused;
  const int64_t V = g.values(), n = g.boxes();
  std::vector<float> records(static_cast<size_t>(n * V));
  int64_t k = 0;
  for (int64_t h = 0; h < grid; ++h)
    for (int64_t w = 0; w < grid; ++w)
      for (int64_t a = 0; a < num_anchor; ++a, ++k) g.decode(0, 0, h, w, a, bias, records.data() + k * V);
  const bool ok = forEach(static_cast<int64_t>(G), [&](int64_t block) {
    const int64_t c0 = std::min<int64_t>(num_class, block * static_cast<int64_t>(per));
    const int64_t c1 = std::min<int64_t>(num_class, c0 + static_cast<int64_t>(per));
    std::vector<Det> kept;
    suppressRecords(n, [&](int64_t r) { return records.data() + r * V; }, c0, c1, thresh_confidence,
                    q.suppression, kYolov2Rows, &kept);
    T* out = candidates + static_cast<uint64_t>(block) * rows_per_block * 7;
    for (size_t r = 0; r < kept.size(); ++r) writeRow7(out + 7 * r, 0, kept[r]);
    block_counts[block] = static_cast<uint32_t>(kept.size());
  });
  return ok ? kKernelOk : kKernelFailed;
}

// Merges the YOLOv2 blocks' candidates of one image into its 256 rows.
inline int yolov2TopkDevice OVRA_YOLOV2_TOPK_PARAMS {
  if (num_batch != 1 || channel_major > 1) return kKernelRefused;
  return withElement(dtype, [&](auto tag) {
    using T = decltype(tag);
    return topkStage(static_cast<T*>(output), static_cast<uint32_t*>(output_size), static_cast<const T*>(candidates),
                     block_counts, candidate_count, rows_per_image, 1.0f, 1.0f, channel_major == 1);
  });
}

}  // namespace detection_device

#endif  // OVRA_EXTRA_KERNELS_DETECTION_OUTPUT_YOLO_DEVICE_H_
