#pragma once
// The full-difference kernels: one scalar rule and its packed versions.
// Exposed so that tests can hold every fast path against the scalar rule and
// benchmarks can time each one.

// Differences the n luminance pixels of new_var against ref and writes the
// dovidi luminance into out (new value where changed, 0 elsewhere).
// mask: fixed mask or NULL. smf: smart mask as applied, or NULL when the smart
// mask is off. smb: smart mask accumulators to add 5 to for every changed
// pixel (before smf applies), or NULL while an event is in progress.
// grey: grey_len bytes to set to 128 on the way (the chroma of the dovidi
// image), or NULL. Returns the number of pixels that count as changed.
typedef int (*alg_diff_kernel)(const unsigned char *ref, const unsigned char *new_var,
                               const unsigned char *mask, const unsigned char *smf, int *smb,
                               unsigned char *out, int n, int noise, unsigned char *grey,
                               int grey_len);

int alg_diff_kernel_scalar(const unsigned char *ref, const unsigned char *new_var,
                           const unsigned char *mask, const unsigned char *smf, int *smb,
                           unsigned char *out, int n, int noise, unsigned char *grey, int grey_len);
int alg_diff_kernel_sse2(const unsigned char *ref, const unsigned char *new_var,
                         const unsigned char *mask, const unsigned char *smf, int *smb,
                         unsigned char *out, int n, int noise, unsigned char *grey, int grey_len);
// Only to be called when alg_cpu_has_avx2() is true.
int alg_diff_kernel_avx2(const unsigned char *ref, const unsigned char *new_var,
                         const unsigned char *mask, const unsigned char *smf, int *smb,
                         unsigned char *out, int n, int noise, unsigned char *grey, int grey_len);

bool alg_cpu_has_avx2();

enum alg_kernel_kind { ALG_KERNEL_SCALAR, ALG_KERNEL_SSE2, ALG_KERNEL_AVX2 };

// The kernel alg_diff_standard uses: the widest one the CPU runs, chosen once
// at start-up.
alg_diff_kernel alg_diff_kernel_active();
// Forces a kernel (benchmarks compare them); AVX2 falls back to SSE2 on a CPU
// without it. Not for use while camera threads run.
void alg_diff_kernel_select(alg_kernel_kind kind);

// The row loops of the erosion and dilation passes: AVX2 when the CPU has it,
// else SSE2, chosen once at start-up; ALG_KERNEL_SCALAR runs the per-pixel
// rule. Forcing one is for tests and benchmarks, not while cameras run.
void alg_morph_kernel_select(alg_kernel_kind kind);
