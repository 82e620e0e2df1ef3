// The checks of ovraDetectionOutput_v2: the entry's shared checks and the
// dispatch, then every family path's checks in order, each with its exact
// line and status, the shapes each accepts at its edges, and the workspace
// and policy checks. Dry mode: accepted calls launch without running.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/detection_output/detection_test_util.h"

namespace {

using det_test::Call;
using ovra_test::errorLine;

// Each expected check line is this prefix plus the failing expression and ". ".
const std::string kFailed = "[ovraDetectionOutput] check failed: ";

// A descriptor claiming n inputs, with n inputs (copies of the first).
void moreInputs(Call* c, int n) {
  // num_input is written on the record directly, past any setter, so counts the setter would
  // refuse can be tried.
  c->d()->num_input = n;
  // Copies of input 0 (descriptor and pointer) are appended until both vectors hold n; nothing is
  // removed when they already hold n or more. Input 0 must exist.
  while (c->input_desc.size() < static_cast<size_t>(n)) {
    c->input_desc.push_back(c->input_desc[0]);
    c->input.push_back(c->input[0]);
  }
}
// Nine inputs meet the grid families' MAX_FEATURE_MAP_NUM check.
void nineMaps(Call* c) { moreInputs(c, 9); }

struct Row {
  const char* what;
  // Changes the fully built call after its workspace was sized.
  std::function<void(Call*)> change;
  std::string line;  // empty: accepted
  // Used only when line is non-empty; an empty line always expects success.
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
  std::string before = "";  // a line logged before it (the workspace query's own)
};

// Runs ovraDetectionOutput_v2 in dry mode on a host handle and compares the status and the Error
// lines each call logs.
class DetectionChecks : public det_test::HostTest {
 protected:
  // Each row on a fresh call from make(), with its workspace sized first.
  void runRows(const std::function<void(Call*)>& make, const std::vector<Row>& rows) {
    // Each row starts from a reset emulator in dry mode, so a job limit or device model a row sets
    // does not reach the next row.
    for (const Row& row : rows) {
      SCOPED_TRACE(row.what);
      emu::reset();
      emu::setDryMode(true);
      Call c;
      make(&c);
      // The workspace is sized before the change, so it fits the unchanged call; a change that
      // grows the requirement meets the workspace check unless an earlier check refuses first.
      c.sizeWorkspace(handle);
      row.change(&c);
      // The expected log is the row's before line, if any, followed by its own line; a row with
      // neither expects success and no log.
      expectCall([&] { return c.run(handle); }, row.line.empty() ? OVRA_STATUS_SUCCESS : row.status,
                 (row.before.empty() ? "" : errorLine(row.before)) + (row.line.empty() ? "" : errorLine(row.line)));
    }
  }
  // A refused policy: the workspace query's line, then the path's.
  static Row policyRow(const char* mode, int job_limit) {
    // The job limit is set after sizeWorkspace, so only the call itself meets it: its workspace
    // query logs the first line (with desc->num_batch), then the family path logs its own (with
    // num_batch).
    return {"policy", [job_limit](Call*) { emu::setJobLimit(0, job_limit); }, policyLine(mode), OVRA_STATUS_BAD_PARAM,
            "Check failed: OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, mode, "
            "desc->num_batch). "};
  }
  static std::string policyLine(const char* mode) {
    // The mode name is spliced in as text, the same name the family's path logs.
    return std::string("Check failed: OVRA_STATUS_SUCCESS == detectionOutputPolicyFunc(handle, &k_dim, &k_type, ") +
           mode + ", num_batch). ";
  }
};

TEST_F(DetectionChecks, EntrySharedChecks) {
  // A shared-location SSD call serves as the base of every entry row.
  const auto ssd = [](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, false); };
  runRows(ssd,
          {
              {"num_input 0", [](Call* c) { c->d()->num_input = 0; }, kFailed + "num_input > 0. "},
              {"input_desc", [](Call* c) { c->input_desc.clear(); }, ""},
              {"input[1] after index 0 passed", [](Call* c) { c->input[1] = nullptr; }, kFailed + "input[idx] != NULL. "},
              {"input_desc[1]", [](Call* c) { c->input_desc[1] = nullptr; }, kFailed + "input_desc[idx] != NULL. "},
              {"bias_desc", [](Call* c) { c->bias_desc = nullptr; }, kFailed + "bias_desc != NULL. "},
              {"bias", [](Call* c) { c->bias_ptr = nullptr; }, kFailed + "bias != NULL. "},
              {"workspace NULL with a size", [](Call* c) { c->workspace = nullptr; }, kFailed + "workspace != NULL. "},
              {"output_desc", [](Call* c) { c->output_desc = nullptr; }, kFailed + "output_desc != NULL. "},
              {"output", [](Call* c) { c->output_ptr = nullptr; }, kFailed + "output != NULL. "},
              {"output_size", [](Call* c) { c->output_size_ptr = nullptr; }, kFailed + "output_size != NULL. "},
              {"SSD without output_size_desc", [](Call* c) { c->output_size_desc = nullptr; }, ""},
              {"unknown family", [](Call* c) { c->d()->algo = static_cast<ovraDetectionOutputMode_t>(9); },
               "OVRA do not support the detection output mode now."},
          });
  // The shared null checks before any descriptor is read.
  Call c;
  // A single built call feeds the direct calls below, which pass NULL where Call::run cannot.
  ssd(&c);
  c.sizeWorkspace(handle);
  expectCall([&] {
    // handle is tested first: every other argument is valid.
    return ovraDetectionOutput_v2(nullptr, c.d(), c.input_desc.data(), c.input.data(), c.bias_desc, c.bias_ptr,
                                  c.workspace, c.workspace_size, c.output_desc, c.output_ptr, c.output_size_desc,
                                  c.output_size_ptr);
  }, OVRA_STATUS_BAD_PARAM, errorLine(kFailed + "handle != NULL. "));
  expectCall([&] {
    return ovraDetectionOutput_v2(handle, nullptr, c.input_desc.data(), c.input.data(), c.bias_desc, c.bias_ptr,
                                  c.workspace, c.workspace_size, c.output_desc, c.output_ptr, c.output_size_desc,
                                  c.output_size_ptr);
  }, OVRA_STATUS_BAD_PARAM, errorLine(kFailed + "detection_output_desc != NULL. "));
  expectCall([&] {
    return ovraDetectionOutput_v2(handle, c.d(), nullptr, c.input.data(), c.bias_desc, c.bias_ptr, c.workspace,
                                  c.workspace_size, c.output_desc, c.output_ptr, c.output_size_desc, c.output_size_ptr);
  }, OVRA_STATUS_BAD_PARAM, errorLine(kFailed + "input_desc != NULL. "));
  expectCall([&] {
    return ovraDetectionOutput_v2(handle, c.d(), c.input_desc.data(), nullptr, c.bias_desc, c.bias_ptr, c.workspace,
                                  c.workspace_size, c.output_desc, c.output_ptr, c.output_size_desc, c.output_size_ptr);
  }, OVRA_STATUS_BAD_PARAM, errorLine(kFailed + "input != NULL. "));
  // A NULL workspace with size 0 passes the entry (here the SSD workspace check refuses it).
  expectCall([&] {
    // The entry lets a NULL workspace with size 0 through; SSD's own size check then refuses it
    // because its minimal size is above 0.
    return ovraDetectionOutput_v2(handle, c.d(), c.input_desc.data(), c.input.data(), c.bias_desc, c.bias_ptr, nullptr,
                                  0, c.output_desc, c.output_ptr, c.output_size_desc, c.output_size_ptr);
  }, OVRA_STATUS_BAD_PARAM, errorLine(kFailed + "minimal_workspace_size <= workspace_size. "));
}

TEST_F(DetectionChecks, EntryFamilyRules) {
  // FasterRCNN needs no bias; YOLOv5 needs the output_size descriptor; RetinaNet answers for itself.
  Call rcnn;
  // The default FasterRCNN call carries no bias and is accepted.
  det_test::fasterRcnnCall(&rcnn, det_test::RcnnShape{});
  rcnn.sizeWorkspace(handle);
  expectCall([&] { return rcnn.run(handle); }, OVRA_STATUS_SUCCESS, "");
  Call v5;
  det_test::YoloShape s;
  s.mode = OVRA_DETECTION_OUTPUT_YOLOV5;
  det_test::gridCall(&v5, s);
  v5.sizeWorkspace(handle);
  // Cleared after sizing, so the refusal comes from the YOLOv5 path and not the workspace query.
  v5.output_size_desc = nullptr;
  expectRefused(v5, kFailed + "output_size_desc != NULL. ");
  // A different device model: RetinaNet's arch check refuses it with MISMATCH rather than
  // BAD_PARAM.
  useModel("QDX290");
  Call retina;
  det_test::retinaCall(&retina, det_test::RetinaShape{});
  expectRefused(retina,
                "[ovraDetectionOutput] arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series",
                OVRA_STATUS_MISMATCH);
}

// The record is public: a count written after the setter below the inputs a
// family reads is refused before any of them is read.
TEST_F(DetectionChecks, InputCountBelowWhatTheFamilyReads) {
  // SSD reads two inputs, so a count of 1 is refused before any input is read.
  runRows([](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, false); },
          {{"SSD, 1", [](Call* c) { c->d()->num_input = 1; }, kFailed + "num_input >= 2. "}});
  // RefineDet reads four: both 3 and 1 are refused with the same line.
  runRows([](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, true); },
          {{"RefineDet, 3", [](Call* c) { c->d()->num_input = 3; }, kFailed + "num_input >= 4. "},
           {"RefineDet, 1", [](Call* c) { c->d()->num_input = 1; }, kFailed + "num_input >= 4. "}});
  // FasterRCNN reads three.
  runRows([](Call* c) { det_test::fasterRcnnCall(c, det_test::RcnnShape{}); },
          {{"FasterRCNN, 2", [](Call* c) { c->d()->num_input = 2; }, kFailed + "num_input >= 3. "}});
  // SSD's inputs under a RefineDet family: the two the caller passed, not four.
  runRows([](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, false); },
          {{"SSD record as RefineDet",
            [](Call* c) { c->d()->algo = OVRA_DETECTION_OUTPUT_REFINEDET; }, kFailed + "num_input >= 4. "}});
}

TEST_F(DetectionChecks, Ssd) {
  // Base shape: batch 2, 3 classes, 8 priors, shared location, output [2, 10, 7] for at most 10
  // boxes per image.
  const auto make = [](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, false); };
  // SSD accepts an output_size extent of 1 (one merged count) or num_batch (2); 3 is neither.
  const std::string extent =
      "[ovraDetectionOutput] output_size_desc dims[0] must be equal to 1 or num_batch for OVRA_DETECTION_OUTPUT_SSD "
      "mode, but now got: ";
  runRows(make,
          {
              {"output_size rank", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {2, 1}); },
               kFailed + "output_size_dim == 1. "},
              {"output_size [1]: merged", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {1}); }, ""},
              {"output_size [3]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {3}); },
               extent + "3."},
              {"input0 INT32",
               [](Call* c) {
                 // All four tensors become INT32 so the first type check, on input 0, fires rather
                 // than an agreement check.
                 for (auto* d : {&c->input_desc[0], &c->input_desc[1], &c->bias_desc, &c->output_desc})
                   *d = c->other(OVRA_DTYPE_INT32, {1});
               },
               kFailed + "input0_dtype == OVRA_DTYPE_HALF || input0_dtype == OVRA_DTYPE_FLOAT. "},
              {"input1 HALF", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_HALF, {2, 3, 8}); },
               kFailed + "input0_dtype == input1_dtype. "},
              {"bias HALF", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_HALF, {2, 4, 8}); },
               kFailed + "input0_dtype == bias_dtype. "},
              {"output HALF", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_HALF, {2, 10, 7}); },
               kFailed + "input0_dtype == output_dtype. "},
              {"shared, rank 4", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 1, 4, 8}); },
               kFailed + "input0_dim == 3. "},
              {"shared, batch", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {3, 4, 8}); },
               kFailed + "input0_dims[0] == num_batch. "},
              {"shared, 4", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 12, 8}); },
               kFailed + "input0_dims[1] == 4. "},
              {"shared, priors", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 4, 9}); },
               kFailed + "input0_dims[2] == num_box. "},
              {"per class, rank 5",
               [](Call* c) {
                 // share_location 0 accepts input 0 as [N, C, 4, B] or [N, 4C, B]; rank 5 is
                 // neither, and the line names the mode.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 8, 1});
               },
               "[ovraDetectionOutput]: The first input tensor must have 3 or 4 dimension when using "
               "OVRA_DETECTION_OUTPUT_SSD mode."},
              {"per class [N, C, 4, B]",
               [](Call* c) {
                 // [2, 3, 4, 8] is the four-dimensional per-class form: accepted.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 8});
               },
               ""},
              {"per class [N, 4C, B] wrong",
               [](Call* c) {
                 c->d()->share_location = 0;
                 // [2, 4, 8] in the three-dimensional per-class form needs dims[1] = 4 x 3 classes
                 // = 12.
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 4, 8});
               },
               kFailed + "input0_dims[1] == 4 * num_class. "},
              {"per class [N, C, 4, B] wrong 4",
               [](Call* c) {
                 c->d()->share_location = 0;
                 // In the four-dimensional form dims[2] must be 4.
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 5, 8});
               },
               kFailed + "input0_dims[2] == 4. "},
              {"output rows 9 < 10", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 9, 7}); },
               kFailed + "output_dims[1] >= num_max_possible_box. "},
              {"output rank 1 exact", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {140}); }, ""},
              {"output rank 1 short", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {139}); },
               kFailed + "output_dims[0] >= num_batch * num_max_possible_box * 7. "},
              {"output rank 2 short", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 69}); },
               kFailed + "output_dims[1] >= num_max_possible_box * 7. "},
              {"output rank 3 width", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 10, 6}); },
               kFailed + "output_dims[2] == 7. "},
              {"output rank 4 product below B * C",
               [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 5, 7}); },
               "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
               "num_max_possible_box, i.e., num_box * num_class."},
              {"output rank 4 product B * C", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 6, 7}); },
               ""},
              {"output rank 4 width", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 6, 8}); },
               kFailed + "output_dims[output_dim - 1] == 7. "},
              {"output rank 0", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {}); },
               "[ovraDetectionOutput]: Output tensor must have at least 1 dimension."},
              {"input1 rank", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 8, 1}); },
               kFailed + "input1_dim == 3. "},
              {"input1 classes", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 4, 8}); },
               kFailed + "input1_dims[1] == num_class. "},
              {"output_size INT16", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
               kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
              {"bias planes", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {1, 4, 8}); },
               kFailed + "bias_dims[0] == 2. "},
              {"bias priors", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 7}); },
               kFailed + "bias_dims[2] == num_box. "},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
              // 2^30 classes x 7 x 4 bytes x (2^31 - 1) priors pass 64 bits: the
              // query refuses the size, and the call with it (it went on before).
              {"workspace past size_t",
               [](Call* c) {
                 // Each tensor's element count stays under 2^62 (2 x 2^30 x 2^31), inside 64 bits;
                 // only the workspace sum passes size_t, so the query logs its line and the call
                 // refuses the size.
                 const int64_t C = int64_t{1} << 30, B = INT32_MAX;
                 c->d()->num_class = static_cast<int>(C);
                 c->d()->num_box = static_cast<int>(B);
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 4, B});
                 c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, C, B});
                 c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, B});
               },
               kFailed + "minimal_workspace_size <= workspace_size. ", OVRA_STATUS_BAD_PARAM,
               "[ovraGetDetectionOutputWorkspaceSize] the workspace of this descriptor and these inputs does not fit "
               "in size_t."},
              policyRow("OVRA_DETECTION_OUTPUT_SSD", 2),
          });
}

TEST_F(DetectionChecks, Refinedet) {
  // RefineDet uses the same prior-box shape with four inputs: input 2 like input 0 and input 3 as
  // [2, 2, 8].
  const auto make = [](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, true); };
  runRows(make,
          {
              {"output_size [1]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {1}); },
               "[ovraDetectionOutput]: output_size_desc dims[0] must be equal to num_batch for "
               "OVRA_DETECTION_OUTPUT_REFINEDET mode, but now got: 1."},
              {"output_size INT16 of [N]: passes to the type check",
               [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
               kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
              {"input2 HALF", [](Call* c) { c->input_desc[2] = c->other(OVRA_DTYPE_HALF, {2, 4, 8}); },
               kFailed + "input0_dtype == input2_dtype. "},
              {"input3 HALF", [](Call* c) { c->input_desc[3] = c->other(OVRA_DTYPE_HALF, {2, 2, 8}); },
               kFailed + "input0_dtype == input3_dtype. "},
              {"shared, input2 per class", [](Call* c) { c->input_desc[2] = c->other(OVRA_DTYPE_FLOAT, {2, 12, 8}); },
               kFailed + "input2_dims[1] == 4. "},
              {"per class, input2 in the other form",
               [](Call* c) {
                 // Per class with input 0 in the four-dimensional form and input 2 in the
                 // three-dimensional one: their ranks must match.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 8});
                 c->input_desc[2] = c->other(OVRA_DTYPE_FLOAT, {2, 12, 8});
               },
               kFailed + "input2_dim == input0_dim. "},
              {"per class, same forms",
               [](Call* c) {
                 // Both in the same four-dimensional form: accepted.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 8});
                 c->input_desc[2] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 8});
               },
               ""},
              {"per class, input2 classes",
               [](Call* c) {
                 // Both three-dimensional: input 2's dims[1] must be 4 x 3 = 12, and 8 is refused.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 12, 8});
                 c->input_desc[2] = c->other(OVRA_DTYPE_FLOAT, {2, 8, 8});
               },
               kFailed + "input2_dims[1] == 4 * num_class. "},
              {"per class, rank 2",
               [](Call* c) {
                 // Rank 2 is neither form; the line names the RefineDet mode.
                 c->d()->share_location = 0;
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 12});
               },
               "[ovraDetectionOutput]: The first input tensor must have 3 or 4 dimension when using "
               "OVRA_DETECTION_OUTPUT_REFINEDET mode."},
              {"output rank 2 needs 70", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 69}); },
               kFailed + "output_dims[1] >= num_max_possible_box * 7. "},
              {"input3 scores", [](Call* c) { c->input_desc[3] = c->other(OVRA_DTYPE_FLOAT, {2, 1, 8}); },
               kFailed + "input3_dims[1] == 2. "},
              {"input3 rank", [](Call* c) { c->input_desc[3] = c->other(OVRA_DTYPE_FLOAT, {2, 2}); },
               kFailed + "input3_dim == 3. "},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
              policyRow("OVRA_DETECTION_OUTPUT_REFINEDET", 0),
          });
}

// The descriptor is a public struct: fields written after the setter are
// checked again by the compute call, before anything is recorded or launched.
TEST_F(DetectionChecks, PriorBoxFieldsWrittenAfterTheSetter) {
  // The compute call checks each field again: num_topk above 0, num_keep in 1 to 2048, and
  // share_location, code_type and clip in their small ranges. num_topk 1 shows the bound is only
  // above 0.
  const std::vector<Row> rows = {
      {"num_topk 0", [](Call* c) { c->d()->num_topk = 0; }, kFailed + "num_topk > 0. "},
      {"num_topk -3", [](Call* c) { c->d()->num_topk = -3; }, kFailed + "num_topk > 0. "},
      {"num_keep 0", [](Call* c) { c->d()->num_keep = 0; }, kFailed + "num_keep > 0 && num_keep <= 2048. "},
      {"num_batch 0", [](Call* c) { c->d()->num_batch = 0; }, kFailed + "num_batch > 0. "},
      {"num_box -1", [](Call* c) { c->d()->num_box = -1; }, kFailed + "num_box > 0. "},
      {"share_location 2", [](Call* c) { c->d()->share_location = 2; },
       kFailed + "share_location == 0 || share_location == 1. "},
      {"code_type 3", [](Call* c) { c->d()->code_type = 3; }, kFailed + "code_type >= 0 && code_type <= 2. "},
      {"clip 5", [](Call* c) { c->d()->clip = 5; }, kFailed + "clip == 0 || clip == 1. "},
      {"num_topk 1 is enough", [](Call* c) { c->d()->num_topk = 1; }, ""},
  };
  // The same rows run on an SSD and on a RefineDet call, since both read these fields.
  for (bool refinedet : {false, true}) {
    SCOPED_TRACE(refinedet ? "RefineDet" : "SSD");
    runRows([refinedet](Call* c) { det_test::priorBoxCall(c, det_test::SsdShape{}, refinedet); }, rows);
  }
}

TEST_F(DetectionChecks, Yolov2) {
  // Base: batch 2, input [2, 16, 4, 4] = 2 anchors x (3 classes + 5) channels on a 4 x 4 grid, at
  // most 256 boxes per image, output [2, 7, 256].
  const auto make = [](Call* c) { det_test::yolov2Call(c, det_test::Yolov2Shape{}); };
  runRows(make,
          {
              {"bias HALF", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_HALF, {1, 1, 2, 2}); },
               kFailed + "bias_dtype == input0_dtype. "},
              {"bias rank 2", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {2, 2}); },
               kFailed + "bias_dim == 4. "},
              {"bias of any rank-4 extents", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {4, 1, 1, 1}); },
               ""},
              {"bias shorter than the anchors", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {3, 1, 1, 1}); },
               kFailed + "bias_elements >= 2 * num_anchor. "},
              {"output_size INT16", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
               kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
              {"output_size rank", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {2, 1}); },
               kFailed + "output_size_dim == 1. "},
              {"output_size [1]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {1}); },
               "[ovraDetectionOutput] output_size_desc dims[0] must be equal to num_batch for "
               "OVRA_DETECTION_OUTPUT_YOLOV2 mode, but now got: 1."},
              {"output HALF", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_HALF, {2, 7, 256}); },
               kFailed + "input0_dtype == output_dtype. "},
              {"input not square", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 16, 4, 5}); },
               kFailed + "input0_dims[2] == input0_dims[3]. "},
              {"input channels", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 15, 4, 4}); },
               kFailed + "input0_dims[1] == num_anchor * (num_class + 5). "},
              {"output [3584]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {3584}); }, ""},
              {"output [3583]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {3583}); },
               kFailed + "output_dims[0] >= num_batch * num_max_possible_box * 7. "},
              {"output [2, 1791]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 1791}); },
               kFailed + "output_dims[1] >= num_max_possible_box * 7. "},
              {"output [2, 256, 7]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 256, 7}); },
               kFailed + "output_dims[1] == 7. "},
              {"output [2, 7, 255]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 7, 255}); },
               kFailed + "output_dims[2] >= num_max_possible_box. "},
              {"output [2, 7, 16, 16]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 7, 16, 16}); }, ""},
              {"output [2, 7, 16, 15]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 7, 16, 15}); },
               "[ovraDetectionOutput] Product of output_dims[2] to output_dim[dim - 1] is less than "
               "num_max_possible_box, i.e., 256."},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
              policyRow("OVRA_DETECTION_OUTPUT_YOLOV2", 3),
          });
}

// The checks YOLOv3, YOLOv4 and PP-YOLO share (YOLOv4 tests the element
// type before the agreement with input 0).
TEST_F(DetectionChecks, Yolov3Yolov4Ppyolo) {
  // One row list serves the three families; the lines that differ are chosen per mode below.
  for (const auto mode : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DETECTION_OUTPUT_PPYOLO}) {
    SCOPED_TRACE(mode);
    const bool pp = mode == OVRA_DETECTION_OUTPUT_PPYOLO;
    const std::string name = mode == OVRA_DETECTION_OUTPUT_YOLOV3   ? "OVRA_DETECTION_OUTPUT_YOLOV3"
                             : mode == OVRA_DETECTION_OUTPUT_YOLOV4 ? "OVRA_DETECTION_OUTPUT_YOLOV4"
                                                                    : "OVRA_DETECTION_OUTPUT_PPYOLO";
    // 27 channels = 3 anchors x (4 classes + 5); 60 boxes = 3 x (16 + 4) cells; at most 20 rows
    // per image.
    det_test::YoloShape s;  // maps 4x4, 2x2; A 3; C 4: channels 27, 60 boxes, 20 rows
    s.mode = mode;
    const auto make = [&](Call* c) { det_test::gridCall(c, s); };
    // Output rows hold 7 values, or 7 + 4 classes = 11 for PP-YOLO.
    const int64_t w = pp ? 11 : 7;
    const std::string mixed_line = mode == OVRA_DETECTION_OUTPUT_YOLOV4
                                       ? kFailed + "input_dtype == data_type. "
                                       : kFailed + "input_dtype == data_type. ";
    std::vector<Row> rows = {
        {"nine maps", nineMaps, kFailed + "num_input <= MAX_FEATURE_MAP_NUM. "},
        {"HALF map after FLOAT", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_HALF, {2, 2, 2, 27}); },
         mixed_line},
        {"INT32 map 0",
         [](Call* c) {
           c->input_desc[0] = c->other(OVRA_DTYPE_INT32, {2, 4, 4, 27});
         },
         mode == OVRA_DETECTION_OUTPUT_YOLOV4
             ? kFailed + "input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT. "
             : kFailed + "input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT. "},
        {"map rank 3", [](Call* c) { c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 4, 108}); },
         kFailed + "input_dim == 4. "},
        {"map batch", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {3, 2, 2, 27}); },
         kFailed + "input_dims[0] == num_batch. "},
        {"map height 0", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 0, 2, 27}); },
         kFailed + "input_dims[1] > 0. "},
        {"map channels + 1", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 2, 2, 28}); },
         kFailed + (pp ? "input_dims[3] == channel_num. " : "input_dims[3] == num_channel. ")},
        {"bias HALF", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_HALF, {12}); },
         kFailed + "bias_dtype == data_type. "},
        {"bias rank 2", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {6, 2}); }, kFailed + "bias_dim == 1. "},
        {"bias values", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {14}); },
         kFailed + "bias_dims[0] == 2 * num_input * num_anchor. "},
        {"output HALF", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_HALF, {2, 20, w}); },
         kFailed + "output_dtype == data_type. "},
        {"output rows short", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 19, w}); },
         kFailed + "output_dims[1] >= num_max_possible_box. "},
        {"output rank 1 exact", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2 * 20 * w}); }, ""},
        {"output rank 1 short", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2 * 20 * w - 1}); },
         kFailed + (pp ? "output_dims[0] >= num_batch * num_max_possible_box * (7 + num_class). "
                       : "output_dims[0] >= num_batch * num_max_possible_box * 7. ")},
        {"output rows of 7 + 1", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 20, w + 1}); },
         kFailed + (pp ? "output_dims[2] == 7 + num_class. " : "output_dims[2] == 7. ")},
        {"output rank 4 [2, 4, 5, w]", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 5, w}); },
         pp ? "" :
            "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
            "num_max_possible_box, i.e., num_box * num_class."},
        {"output rank 4 [2, 4, 4, w]", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 4, 4, w}); },
         pp ? "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
              "num_max_possible_box, i.e., box_num_init * num_class."
            : "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
              "num_max_possible_box, i.e., num_box * num_class."},
        {"output rank 4 [2, 240, 1, w]", [=](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 240, 1, w}); },
         ""},
        {"output rank 0", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {}); },
         "[ovraDetectionOutput]: Output tensor must have at least 1 dimension."},
        {"output_size INT16", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
         kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
        {"output_size [3]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {3}); },
         "[ovraDetectionOutput] output_size_desc dims[0] must be equal to num_batch for " + name +
             " mode, but now got: 3."},
        {"workspace equal", [](Call*) {}, ""},
        {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
         kFailed + (pp ? "workspace_size >= minimal_workspace_size. " : "minimal_workspace_size <= workspace_size. ")},
        policyRow(name.c_str(), 2),
    };
    // Rows for YOLOv4 only are appended after the shared ones.
    if (mode == OVRA_DETECTION_OUTPUT_YOLOV4) {
      // The element type is tested first: an INT32 map 1 names the type, not the agreement.
      rows.push_back({"INT32 map 1", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_INT32, {2, 2, 2, 27}); },
                      kFailed + "input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT. "});
      // A suppression variant written past the setter, which the kernels would refuse at run time.
      for (int nms : {-1, 4, 1000}) {
        rows.push_back({"nms_type written after the setter",
                        [nms](Call* c) { c->d()->nms_type = static_cast<ovraNmsType_t>(nms); },
                        kFailed + "nms_type >= OVRA_DEFAULT_NMS && nms_type <= OVRA_DEFAULT_SINGLE_LABEL_NMS. "});
      }
    } else {
      // YOLOv3 and PP-YOLO test agreement with map 0 first, so an INT32 map 1 is named by that
      // check.
      rows.push_back({"INT32 map 1", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_INT32, {2, 2, 2, 27}); },
                      kFailed + "input_dtype == data_type. "});
    }
    if (pp) {
      // Set inside the change, after the workspace was sized; runRows resets the emulator before
      // the next row.
      rows.push_back({"arch 290", [](Call*) { emu::setDeviceModel(0, "QDX290"); },
                      "[ovraDetectionOutput] arch check failed: Only support OVRA_QDX370, OVRA_QDX500, OVRA_7R series",
                      OVRA_STATUS_MISMATCH});
    }
    runRows(make, rows);
  }
}

TEST_F(DetectionChecks, Yolov5) {
  det_test::YoloShape s;
  s.mode = OVRA_DETECTION_OUTPUT_YOLOV5;
  // Same grid as the section above: 27 channels, 60 boxes, 20 rows.
  const auto make = [&](Call* c) { det_test::gridCall(c, s); };
  runRows(make,
          {
              {"nine maps", nineMaps, kFailed + "MAX_FEATURE_MAP_NUM >= num_input. "},
              {"INT32 map", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_INT32, {2, 2, 2, 27}); },
               kFailed + "input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT. "},
              {"map rank", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 2, 54}); },
               kFailed + "input_dim == 4. "},
              {"map channels + 1", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 2, 2, 28}); },
               kFailed + "input_dims[3] == num_channel. "},
              {"map width 0", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 2, 0, 27}); },
               kFailed + "input_dims[2] > 0. "},
              {"map height 0", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 0, 2, 27}); },
               kFailed + "input_dims[1] > 0. "},
              {"map batch", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {1, 2, 2, 27}); },
               kFailed + "input_dims[0] == num_batch. "},
              {"HALF map after FLOAT", [](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_HALF, {2, 2, 2, 27}); },
               kFailed + "input_dtype == data_type. "},
              {"output HALF", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_HALF, {2, 20, 7}); },
               kFailed + "output_dtype == data_type. "},
              {"output_size INT16", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
               kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
              {"output_size rank", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {2, 1}); },
               kFailed + "output_size_dim == 1. "},
              {"output_size [3]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {3}); },
               "[ovraDetectionOutput]: output_size_desc dims[0] must be equal to num_batch for "
               "OVRA_DETECTION_OUTPUT_YOLOV5 mode, but now got: 3."},
              {"output rows 19", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 19, 7}); },
               kFailed + "output_dims[1] >= num_max_possible_box. "},
              {"output rank 4 of B * C", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 60, 4, 7}); }, ""},
              {"output rank 4 of limit only", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 20, 1, 7}); },
               "[ovraDetectionOutput]:Product of output_dims[1] to output_dim[dim - 2] is less than "
               "num_max_possible_box, i.e., num_box * num_class."},
              {"bias rank", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {2, 6}); }, kFailed + "bias_dim == 1. "},
              {"bias values + 2", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {14}); },
               kFailed + "bias_dims[0] == 2 * num_input * num_anchor. "},
              {"bias HALF", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_HALF, {12}); },
               kFailed + "bias_dtype == data_type. "},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
              policyRow("OVRA_DETECTION_OUTPUT_YOLOV5", 2),
          });
}

// Box counts summed over the maps, each anchors x height x width: eight
// maps of 2^30 x 2^30 (one anchor, one class: 6 channels, so each map's
// descriptor still counts its elements in 64 bits) make 2^63 boxes, which
// must meet the 32-bit bound, not wrap below it.
TEST_F(DetectionChecks, GridBoxCountsPastSixtyFourBits) {
  // The same two rows run on all four grid families.
  for (const auto mode : {OVRA_DETECTION_OUTPUT_YOLOV3, OVRA_DETECTION_OUTPUT_YOLOV4, OVRA_DETECTION_OUTPUT_PPYOLO,
                          OVRA_DETECTION_OUTPUT_YOLOV5}) {
    SCOPED_TRACE(mode);
    det_test::YoloShape s;
    s.mode = mode;
    // One anchor and one class make 1 x (1 + 5) = 6 channels per cell.
    s.num_batch = 1, s.num_anchor = 1, s.num_class = 1;
    const auto make = [&](Call* c) { det_test::gridCall(c, s); };
    // Grows the call to n inputs, then makes every map [1, side, side, 6]; each map's descriptor
    // holds 6 x side^2 elements.
    const auto maps = [](int n, int64_t side) {
      return [n, side](Call* c) {
        moreInputs(c, n);
        for (int i = 0; i < n; ++i) c->input_desc[i] = c->other(OVRA_DTYPE_FLOAT, {1, side, side, 6});
      };
    };
    // 8 x 2^60 = 2^63 boxes would wrap in a signed 64-bit sum; 8 x 2^32 = 2^35 is past INT32_MAX
    // with no wrap at all, so both rows meet the same bound.
    runRows(make, {{"eight maps of 2^30 x 2^30", maps(8, int64_t{1} << 30), kFailed + "num_box <= INT32_MAX. "},
                   {"eight maps of 2^16 x 2^16", maps(8, int64_t{1} << 16), kFailed + "num_box <= INT32_MAX. "}});
  }
}

TEST_F(DetectionChecks, FasterRcnn) {
  // 3 classes x 6 boxes = 18 rows of 6 values per image; batch 2.
  det_test::RcnnShape s;  // [2, 3, 4, 6], [2, 3, 1, 6], [2, 1, 5, 6]: 18 rows of 6 per image
  const auto make = [&](Call* c) { det_test::fasterRcnnCall(c, s); };
  // FasterRCNN reads NHWC inputs; other layouts are refused (see the NCHW rows).
  const auto nhwc = [](Call* c, ovraDataType_t t, std::vector<int64_t> d) {
    return c->other(t, std::move(d), OVRA_LAYOUT_NHWC);
  };
  // Every tensor of one type: only HALF and FLOAT are computed.
  const auto allOf = [&](ovraDataType_t t) {
    return [=](Call* c) {
      c->input_desc[0] = nhwc(c, t, {2, 3, 4, 6});
      c->input_desc[1] = nhwc(c, t, {2, 3, 1, 6});
      c->input_desc[2] = nhwc(c, t, {2, 1, 5, 6});
      c->output_desc = c->other(t, {2, 18, 6});
    };
  };
  const std::string kTypes = kFailed + "kept_dtype == OVRA_DTYPE_HALF || kept_dtype == OVRA_DTYPE_FLOAT. ";
  runRows(make,
          {
              {"bias_desc given", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {1}); },
               kFailed + "bias_desc == NULL. "},
              {"bias given", [](Call* c) { c->bias_ptr = c->input[0]; }, kFailed + "bias == NULL. "},
              {"no output_size_desc", [](Call* c) { c->output_size_desc = nullptr; }, ""},
              {"output_size rank", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {2, 1}); },
               kFailed + "output_size_dim == 1. "},
              {"output_size layout",
               [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {2}, OVRA_LAYOUT_NCHW); },
               kFailed + "output_size_layout == OVRA_LAYOUT_ARRAY. "},
              {"output_size INT16", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT16, {2}); },
               kFailed + "output_size_dtype == OVRA_DTYPE_INT32. "},
              {"output_size [3]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {3}); },
               "[ovraDetectionOutput]: output_size_desc dims[0] must be equal to num_batch for "
               "OVRA_DETECTION_OUTPUT_FASTERRCNN mode, but now got: 3."},
              {"input0 4", [&](Call* c) { c->input_desc[0] = nhwc(c, OVRA_DTYPE_FLOAT, {2, 3, 5, 6}); },
               kFailed + "input0_dims[2] == 4. "},
              {"input0 boxes", [&](Call* c) { c->input_desc[0] = nhwc(c, OVRA_DTYPE_FLOAT, {2, 3, 4, 7}); },
               kFailed + "input0_dims[3] == num_box. "},
              {"INT8 data", allOf(OVRA_DTYPE_INT8), kTypes},
              {"INT16 data", allOf(OVRA_DTYPE_INT16), kTypes},
              {"INT32 data", allOf(OVRA_DTYPE_INT32), kTypes},
              {"BFLOAT16 data", allOf(OVRA_DTYPE_BFLOAT16), kTypes},
              {"HALF data", allOf(OVRA_DTYPE_HALF), ""},
              {"input1 NCHW", [&](Call* c) { c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 1, 6}, OVRA_LAYOUT_NCHW); },
               kFailed + "input1_layout == kept_layout. "},
              {"input1 HALF", [&](Call* c) { c->input_desc[1] = nhwc(c, OVRA_DTYPE_HALF, {2, 3, 1, 6}); },
               kFailed + "input1_dtype == kept_dtype. "},
              {"input2 [2, 1, 4, 6]", [&](Call* c) { c->input_desc[2] = nhwc(c, OVRA_DTYPE_FLOAT, {2, 1, 4, 6}); },
               kFailed + "input2_dims[2] == 5. "},
              {"output [2, 18, 7]", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 18, 7}); },
               kFailed + "output_dims[2] == 6. "},
              {"output rank 1 exact", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {216}); }, ""},
              {"output rank 1 short", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {215}); },
               kFailed + "output_dims[0] >= num_batch * num_max_possible_box * 6. "},
              {"output HALF after the shapes", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_HALF, {2, 18, 6}); },
               kFailed + "output_dtype == kept_dtype. "},
              {"NCHW inputs",
               [](Call* c) {
                 c->input_desc[0] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 4, 6}, OVRA_LAYOUT_NCHW);
                 c->input_desc[1] = c->other(OVRA_DTYPE_FLOAT, {2, 3, 1, 6}, OVRA_LAYOUT_NCHW);
                 c->input_desc[2] = c->other(OVRA_DTYPE_FLOAT, {2, 1, 5, 6}, OVRA_LAYOUT_NCHW);
               },
               "[ovraDetectionOutput] FasterRCNN input layout must be NHWC!"},
              // 2^62 boxes of 4 FLOAT values are 2^64 bytes: not an empty tensor
              // (their byte count wrapped to 0 and skipped the call).
              {"input0 of 2^64 bytes",
               [&](Call* c) {
                 // input0 holds 2 x 2^29 x 4 x 2^30 = 2^62 FLOAT values, 2^64 bytes; the output's
                 // middle product 2^30 x 2^29 meets the box bound. Dry mode lets the call be
                 // accepted without running.
                 const int64_t C = int64_t{1} << 29, B = int64_t{1} << 30;
                 c->d()->num_class = static_cast<int>(C);
                 c->d()->num_box_limit = static_cast<int>(B);
                 c->input_desc[0] = nhwc(c, OVRA_DTYPE_FLOAT, {2, C, 4, B});
                 c->input_desc[1] = nhwc(c, OVRA_DTYPE_FLOAT, {2, C, 1, B});
                 c->input_desc[2] = nhwc(c, OVRA_DTYPE_FLOAT, {2, 1, 5, B});
                 c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, B, C, 6});
               },
               ""},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
              policyRow("OVRA_DETECTION_OUTPUT_FASTERRCNN", 2),
          });
}

TEST_F(DetectionChecks, Retina) {
  // Five score maps (inputs 0 to 4) and five box maps (5 to 9) on levels 16, 8, 4, 2, 1; 36 box
  // channels = 9 anchors x 4, and 720 score channels = 9 x 80 classes.
  det_test::RetinaShape s;  // levels 16x16 ... 1x1
  const auto make = [&](Call* c) { det_test::retinaCall(c, s); };
  // Replaces input i with a new descriptor in the default layout.
  const auto level = [](Call* c, int i, ovraDataType_t t, std::vector<int64_t> d) {
    c->input_desc[i] = c->other(t, std::move(d));
  };
  runRows(make,
          {
              {"eleven inputs", [](Call* c) { moreInputs(c, 11); },
               kFailed + "RETINA_FEATURE_MAP_NUM * 2 >= num_input. "},
              {"bias rank", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {45, 4}); }, kFailed + "bias_dim == 3. "},
              {"score rank", [&](Call* c) { level(c, 0, OVRA_DTYPE_FLOAT, {2, 720, 256}); }, kFailed + "score_dim == 4. "},
              {"box batch", [&](Call* c) { level(c, 5, OVRA_DTYPE_FLOAT, {3, 36, 16, 16}); },
               kFailed + "score_dims[0] == box_dims[0]. "},
              {"score channels", [&](Call* c) { level(c, 1, OVRA_DTYPE_FLOAT, {2, 719, 8, 8}); },
               kFailed + "score_dims[1] == num_anchor * num_class. "},
              // Counts written into the record past its setter, whose int
              // products wrapped to 0 and met empty maps.
              {"anchors x classes of 2^32, empty scores",
               [&](Call* c) {
                 // 2^16 x 2^16 = 2^32 would wrap to 0 in an int, meeting the empty 0-channel score
                 // map; the check must still refuse it.
                 c->d()->num_anchor = 1 << 16, c->d()->num_class = 1 << 16;
                 level(c, 0, OVRA_DTYPE_FLOAT, {2, 0, 16, 16});
               },
               kFailed + "score_dims[1] == num_anchor * num_class. "},
              {"2^30 anchors, empty scores and boxes",
               [&](Call* c) {
                 // 2^30 x 4 = 2^32 also wraps to 0 for both the scores and the boxes, so both maps
                 // are emptied.
                 c->d()->num_anchor = 1 << 30, c->d()->num_class = 4;
                 level(c, 0, OVRA_DTYPE_FLOAT, {2, 0, 16, 16});
                 level(c, 5, OVRA_DTYPE_FLOAT, {2, 0, 16, 16});
               },
               kFailed + "score_dims[1] == num_anchor * num_class. "},
              {"2^30 anchors, one class, empty boxes",
               [&](Call* c) {
                 // 2^30 x 1 fits, so the score map passes; the box count 2^30 x 4 = 2^32 would
                 // wrap to 0 and must not match the empty box map.
                 c->d()->num_anchor = 1 << 30, c->d()->num_class = 1;
                 level(c, 0, OVRA_DTYPE_FLOAT, {2, 1 << 30, 1, 1});
                 level(c, 5, OVRA_DTYPE_FLOAT, {2, 0, 1, 1});
               },
               kFailed + "box_dims[1] == num_anchor * 4. "},
              {"box height", [&](Call* c) { level(c, 6, OVRA_DTYPE_FLOAT, {2, 36, 7, 8}); },
               kFailed + "score_dims[2] == box_dims[2]. "},
              {"FLOAT bias, HALF maps",
               [&](Call* c) {
                 // Every map becomes HALF with its right shape (720 or 36 channels, side 16 >>
                 // level), while the bias stays FLOAT.
                 for (int l = 0; l < 10; ++l) level(c, l, OVRA_DTYPE_HALF, {2, l < 5 ? 720 : 36, 16 >> (l % 5), 16 >> (l % 5)});
               },
               kFailed + "score_dtype == data_type. "},
              {"INT32 everywhere",
               [&](Call* c) {
                 for (int l = 0; l < 10; ++l) level(c, l, OVRA_DTYPE_INT32, {2, l < 5 ? 720 : 36, 16 >> (l % 5), 16 >> (l % 5)});
                 // The bias becomes INT32 too, so agreement holds and the type check itself fires.
                 c->bias_desc = c->other(OVRA_DTYPE_INT32, {5, 9, 4});
               },
               kFailed + "data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT. "},
              {"level 0 of 128 x 144",
               [&](Call* c) {
                 // 128 x 144 = 18432 positions exceed 17920.
                 level(c, 0, OVRA_DTYPE_FLOAT, {2, 720, 128, 144});
                 level(c, 5, OVRA_DTYPE_FLOAT, {2, 36, 128, 144});
               },
               kFailed + "score_dims[2] * score_dims[3] <= 17920. "},
              {"level 3 not half of level 2",
               [&](Call* c) {
                 // Level 2 is 4 x 4, so level 3 must be 2 high; 3 is refused.
                 level(c, 3, OVRA_DTYPE_FLOAT, {2, 720, 3, 2});
                 level(c, 8, OVRA_DTYPE_FLOAT, {2, 36, 3, 2});
               },
               kFailed + "pre_level_h == score_dims[2] * 2. "},
              {"bias levels", [](Call* c) { c->bias_desc = c->other(OVRA_DTYPE_FLOAT, {4, 9, 4}); },
               kFailed + "bias_dims[0] == num_input / 2. "},
              {"output detections", [](Call* c) { c->output_desc = c->other(OVRA_DTYPE_FLOAT, {2, 9, 7}); },
               kFailed + "output_dims[1] == num_detection. "},
              {"output_size [3]", [](Call* c) { c->output_size_desc = c->other(OVRA_DTYPE_INT32, {3}); },
               "[ovraDetectionOutput]: output_size_desc dims[0] must be equal to num_batch for "
               "OVRA_DETECTION_OUTPUT_RETINANET mode, but now got: 3."},
              {"workspace one byte short", [](Call* c) { c->workspace_size -= 1; },
               kFailed + "minimal_workspace_size <= workspace_size. "},
          });
  // Levels of 112 x 160 down to 7 x 10: level 0 holds exactly 17920 positions.
  det_test::RetinaShape wide;
  // Heights 112, 56, 28, 14, 7 and widths 160, 80, 40, 20, 10 each halve per level, and 112 x 160
  // = 17920 meets the bound exactly, so the limit includes equality.
  wide.num_batch = 1, wide.level0 = {112, 160};
  Call c;
  det_test::retinaCall(&c, wide);
  c.sizeWorkspace(handle);
  // Sized for the wide shape, the call is accepted with no log.
  expectCall([&] { return c.run(handle); }, OVRA_STATUS_SUCCESS, "");
}

}  // namespace
