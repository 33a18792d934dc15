// The small procedures around a step of the main iteration: the gradient of
// the Lagrangian (o8egph), the reset of the Hessian factor to a scaled unit
// matrix (o8inim) and the one-line iteration summary (o8shms).  The step
// decision, the second-order correction and the update after an accepted
// step are members of the main iteration as well (step_decision,
// second_order_correction, update_after_step below).
#include <cmath>

#include "../framework/kestrel_state.h"

namespace rivulet {

void Optimizer::o8egph(double* gphi) {
  for (int i = 1; i <= n; ++i) gphi[i] = scf * gradf[i];
  for (int p = 1; p <= aalist[0]; ++p) {
    const int k = aalist[p];
    const int l = (k + 1) / 2;
    const double uk = u[k];
    if (l > n) {
      const int j = l - n;
      if (low[l] == up[l]) {
        for (int i = 1; i <= n; ++i) gphi[i] -= uk * gres[i][j];
      } else if (uk > zero) {
        const double sign = gres[0][j];
        for (int i = 1; i <= n; ++i) gphi[i] -= uk * sign * gres[i][j];
      }
    } else if (low[l] == up[l]) {
      // A fixed variable: its multiplier has either sign.
      gphi[l] -= uk * xsc[l];
    } else if (uk > zero) {
      // A bound row touches only the component of its own variable.
      if (k % 2 == 1)
        gphi[l] -= uk * xsc[l];
      else
        gphi[l] += uk * xsc[l];
    }
  }
}

void Optimizer::o8inim() {
  for (int i = 1; i <= n; ++i) {
    for (int j = 1; j <= n; ++j) a[j][i] = zero;
    a[i][i] = matsc;
    diag0[i] = matsc;
  }
  accinf[itstep][27] = -one;
  accinf[itstep][14] = one;
  if (!silent) o8info(20);
}

void Optimizer::o8shms() {
  if (!te0 || silent) return;
  const int si = static_cast<int>(accinf[itstep][10]);
  con_out("%5i fx= %14.6e upsi= %8.1e b2n= %8.1e umi= %8.1e nr%4i si%2i\n",
          itstep, fx, upsi, b2n, accinf[itstep][11], nr, si);
  fout(prou, "%5i fx= %14.6e upsi= %8.1e b2n= %8.1e umi= %8.1e nr%4i si%2i\n",
       itstep, fx, upsi, b2n, accinf[itstep][11], nr, si);
}

}  // namespace rivulet
