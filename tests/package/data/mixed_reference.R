# Reference values of the random-intercept fit, printed as the Python literals that
# test_zavorer_mixed.py keeps. Run in this folder: Rscript mixed_reference.R
# (R 4.2.2 from Debian, lme4 1.1-31, lmerTest 3.1-3.)
#
# Every fixture is refitted with tight optimiser tolerances and compared with lme4's default fit:
# the printed numbers are the tight fit's; the comment after each fixture says how far the
# default fit's Satterthwaite df and p lay from them.
suppressPackageStartupMessages(library(lmerTest))

d <- read.csv("mixed_fixtures.csv", stringsAsFactors = TRUE)
tight <- lmerControl(
  optimizer = "nloptwrap",
  optCtrl = list(ftol_abs = 1e-15, ftol_rel = 1e-15, xtol_abs = 1e-13, xtol_rel = 1e-13,
                 maxeval = 100000),
  check.conv.singular = "ignore"
)

# Contrasts per fixture: one row each for t, several rows (a list entry that is a matrix) for F.
two <- list(c(0, 1), c(1, 1))
contrasts <- list(
  between_balanced = two,
  between_unbalanced = two,
  within = two,
  three_groups = list(c(0, 1, 0), c(0, 0, 1), c(0, -1, 1), rbind(c(0, 1, 0), c(0, 0, 1))),
  four_groups = list(c(0, 0, 1, -1), rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 0, 0, 1)),
                     rbind(c(0, 1, 0, 0), c(0, 0, 1, 0), c(0, 1, 1, 0))),
  intercept_only = list(c(1)),
  few_clusters = two,
  few_within = two,
  boundary = two,
  singletons = two,
  covariate = list(c(0, 1, 0), c(0, 0, 1), rbind(c(0, 1, 0), c(0, 0, 1)))
)

num <- function(x) paste0("[", paste(sprintf("%.12g", x), collapse = ", "), "]")

for (name in names(contrasts)) {
  f <- droplevels(subset(d, fixture == name))
  form <- if (name == "intercept_only") y ~ 1 + (1 | cluster) else
    if (name == "covariate") y ~ group + x + (1 | cluster) else y ~ group + (1 | cluster)
  m <- lmer(form, data = f, REML = TRUE, control = tight)
  loose <- suppressMessages(lmer(form, data = f, REML = TRUE))
  vc <- as.data.frame(VarCorr(m))
  cat(sprintf('    "%s": {\n', name))
  cat(sprintf('        "beta": %s,\n', num(fixef(m))))
  cat(sprintf('        "tau2": %.12g, "sigma2": %.12g, "deviance": %.12g,\n',
              vc$vcov[1], vc$vcov[2], REMLcrit(m)))
  cat('        "tests": [\n')
  worst <- 0
  for (L in contrasts[[name]]) {
    if (is.matrix(L)) {
      a <- contest(m, L, joint = TRUE)
      b <- suppressWarnings(contest(loose, L, joint = TRUE))
      worst <- max(worst, abs(a$DenDF / b$DenDF - 1), abs(a$`Pr(>F)` / b$`Pr(>F)` - 1))
      cat(sprintf('            (%s, %d, %.12g, %.12g, %.12g),\n',
                  paste0("[", paste(apply(L, 1, num), collapse = ", "), "]"),
                  a$NumDF, a$DenDF, a$`F value`, a$`Pr(>F)`))
    } else {
      a <- contest(m, L, joint = FALSE, confint = TRUE)
      b <- contest(loose, L, joint = FALSE)
      worst <- max(worst, abs(a$df / b$df - 1), abs(a$`Pr(>|t|)` / b$`Pr(>|t|)` - 1))
      cat(sprintf('            (%s, %.12g, %.12g, %.12g, %.12g, %.12g, %.12g, %.12g),\n',
                  num(L), a$Estimate, a$`Std. Error`, a$df, a$`t value`, a$`Pr(>|t|)`,
                  a$lower, a$upper))
    }
  }
  cat('        ],\n')
  cat(sprintf('    },  # lme4 default fit: df and p within %.1e\n', worst))
  if (name %in% c("three_groups", "four_groups")) {
    # The overall test of groups, as anova() prints it, is the joint contrast above.
    print(anova(m))
  }
}
