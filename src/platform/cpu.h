// What the processor offers beyond the baseline the module is built for.
#pragma once

// Whether code compiled for 256-bit vectors (AVX2) may run here: the
// processor has them and the build can use them safely. Asked once; cheap.
bool CpuHasWideVectors();
