"""statsmodels' REML fits of the fixtures in mixed_fixtures.csv, checked for their own convergence.

Run once in this folder (``python mixed_statsmodels.py``); it prints the literals that
test_zavorer_mixed.py keeps: statsmodels' fixed effects, cov_re and scale at the maximum of its
own REML log-likelihood.

statsmodels' optimisers stop early on these small tables: fitted with tight gradient tolerances
by several methods, their cov_re agree only to 1e-6 … 1e-4 (printed after each line), and on
``intercept_only`` L-BFGS with a tight tolerance reports convergence at cov_re = 0 with a fixed
effect of −0.146 (the mean is 0.229) and a log-likelihood of +inf. So the likelihood is
statsmodels' (``MixedLM.loglike`` with the fixed effects profiled out, as its fit does), its one
free parameter (cov_re/scale) is maximised by Brent's method and then by the root of
statsmodels' own analytic score, and the fixed effects and scale come from statsmodels'
``get_fe_params`` and ``get_scale`` at that point. The printed check compares the best of
statsmodels' own fits with that maximum.
"""

import pathlib
import warnings

import numpy as np
import pandas as pd
from scipy import optimize
from statsmodels.regression.mixed_linear_model import MixedLM, MixedLMParams

HERE = pathlib.Path(__file__).resolve().parent
METHODS = [
    ("lbfgs", {"gtol": 1e-12, "maxiter": 5000}),
    ("bfgs", {"gtol": 1e-12, "maxiter": 5000}),
    ("cg", {"gtol": 1e-12, "maxiter": 20000}),
]


def design(frame, name):
    levels = sorted(frame["group"].unique())
    cols = [np.ones(len(frame))] + [(frame["group"] == g).to_numpy(float) for g in levels[1:]]
    if name == "covariate":
        cols.append(frame["x"].to_numpy())
    return np.column_stack(cols)


def at_ratio(model, ratio):
    """statsmodels' REML log-likelihood with cov_re/scale = ``ratio``, fixed effects profiled."""
    cov = np.array([[ratio]])
    fe, _ = model.get_fe_params(cov, np.zeros(0))
    params = MixedLMParams.from_components(fe, cov_re=cov, vcomp=np.zeros(0))
    return model.loglike(params, profile_fe=False), fe


def slope(model, ratio):
    """statsmodels' score in cov_re (with scale 1 and the fixed effects profiled) at ``ratio``."""
    cov = np.array([[ratio]])
    fe, _ = model.get_fe_params(cov, np.zeros(0))
    params = MixedLMParams.from_components(fe, cov_re=cov, vcomp=np.zeros(0))
    return float(model.score_full(params, calc_fe=False)[1][0])


def main():
    d = pd.read_csv(HERE / "mixed_fixtures.csv")
    for name, frame in d.groupby("fixture", sort=False):
        X = design(frame, name)
        model = MixedLM(frame["y"].to_numpy(), X, frame["cluster"].to_numpy())
        # What fit() sets before it evaluates the likelihood: REML, no penalties, nothing fixed.
        model.reml, model.cov_pen, model.fe_pen, model._cov_sing, model._freepat = (
            True,
            None,
            None,
            0,
            None,
        )
        fits = []
        for method, options in METHODS:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    r = MixedLM(frame["y"].to_numpy(), X, frame["cluster"].to_numpy()).fit(
                        reml=True, method=[method], **options
                    )
                except (ValueError, ArithmeticError):
                    continue
            if r.converged:
                fits.append((r.llf, r.cov_re[0, 0] / r.scale))
        # statsmodels cannot evaluate cov_re = 0 (it inverts it); 1e-12 stands for the boundary.
        grid = np.r_[1e-12, 10.0 ** np.arange(-6, 6.5, 0.5)]
        values = [at_ratio(model, g)[0] for g in grid]
        j = int(np.argmax(values))
        lo, hi = grid[max(j - 1, 0)], grid[min(j + 1, grid.size - 1)]
        best = optimize.minimize_scalar(
            lambda t, m=model: -at_ratio(m, t)[0],
            bounds=(lo, hi),
            method="bounded",
            options={"xatol": 1e-14 * hi},
        )
        ratio = float(best.x) if -best.fun > values[0] else 1e-12
        if ratio > 1e-12:
            # Function values fix the maximum to about √ε; the root of statsmodels' analytic
            # score (cov_re/scale, fixed effects profiled) fixes it to rounding.
            ratio = optimize.brentq(
                lambda t, m=model: slope(m, t), 0.9 * ratio, 1.1 * ratio, xtol=1e-300, rtol=1e-15
            )
        llf, fe = at_ratio(model, ratio)
        scale = model.get_scale(fe, np.array([[ratio]]), np.zeros(0))
        own = (
            f"{len(fits)} of its fits converged, cov_re within "
            f"{max(abs(c / ratio - 1) for _, c in fits):.1e}, log-likelihood "
            f"{max(f for f, _ in fits) - llf:+.1e} from the maximum"
            if fits
            else "none of its fits converged"
        )
        print(
            f'    "{name}": ({[float(f"{v:.12g}") for v in fe]}, {ratio * scale:.12g}, '
            f"{scale:.12g}),  # {own}"
        )


if __name__ == "__main__":
    main()
