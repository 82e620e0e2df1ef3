/* Built against an installed libovra_extra by a C compiler: the public header
 * must compile as C, the library must report the version its package
 * declares (EXPECT_MAJOR/MINOR/PATCH), and an operator's descriptor must
 * come and go through the installed library. */
#include <stdio.h>

#include "ovra_extra.h"

int main(void) {
  int major = -1, minor = -1, patch = -1;
  ovraExtraGetLibVersion(&major, &minor, &patch);
  printf("libovra_extra %d.%d.%d\n", major, minor, patch);
  if (major != EXPECT_MAJOR || minor != EXPECT_MINOR || patch != EXPECT_PATCH) {
    fprintf(stderr, "expected version %d.%d.%d\n", EXPECT_MAJOR, EXPECT_MINOR, EXPECT_PATCH);
    return 1;
  }

  ovraFuseNormDescriptor_t desc = NULL;
  ovraStatus_t status = ovraCreateFuseNormDescriptor(&desc);
  if (status != OVRA_STATUS_SUCCESS || desc == NULL) {
    fprintf(stderr, "ovraCreateFuseNormDescriptor failed with status %d\n", (int)status);
    return 1;
  }
  status = ovraDestroyFuseNormDescriptor(desc);
  if (status != OVRA_STATUS_SUCCESS) {
    fprintf(stderr, "ovraDestroyFuseNormDescriptor failed with status %d\n", (int)status);
    return 1;
  }
  printf("fused-norm descriptor created and destroyed\n");
  return 0;
}
