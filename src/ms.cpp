// MS and MSr families: multiple-scaled GH components, the product over rotated
// coordinates of univariate GH laws.  Density -> E-step -> log-likelihood ->
// orientation update -> M-step -> EM iteration -> drivers, and the shared core.
// The data are read in place in the host's layout; the passes over the observations run
// in row blocks (no n x p table is formed except the M-step's E[1/W]).
#include <algorithm>
#include <cmath>
#include <vector>

#include "detail.h"
#include "drivers.h"
#include "parallel.h"
#include "sums.h"

namespace korvat {
namespace detail {

namespace {

// out (p x p) = transpose of the p x p column-major M.
void transpose_square(const double *M, size_t p, double *out) {
    // M[r + c*p] lands at out[c + r*p], so out must not be M itself: an in-place call would
    // overwrite entries that are still to be read.
    for (size_t c = 0; c < p; ++c)
        for (size_t r = 0; r < p; ++r) out[c + r * p] = M[r + c * p];
}

}  // namespace

// Forms y_i = Gamma x_i for rows begin..end-1 and stores them from the start of Y, so row i goes
// to Y[(i - begin)*p]. Gamma is column-major. With p = 2 and gamma = {0, 1, -1, 0}, the
// observation (3, 5) becomes (-5, 3).
void rotate_rows(const double *gamma, DataView X, size_t p, size_t begin, size_t end,
                 double *Y) {
    if (p == 0) return;
    // dgemm_nn sends a non-finite product to its NaN rows and columns
    std::vector<unsigned char> bad_row(p, 0);
    // A non-finite entry in row j of gamma spoils coordinate j of every observation. The flags are
    // made once per call because gamma does not change from row to row.
    for (size_t k = 0; k < p; ++k)
        for (size_t j = 0; j < p; ++j)
            if (!std::isfinite(gamma[j + k * p])) bad_row[j] = 1;
    const double nan = nan_value();
    for (size_t i = begin; i < end; ++i) {
        double *y = Y + (i - begin) * p;
        bool bad_obs = false;
        for (size_t k = 0; k < p; ++k) bad_obs = bad_obs || !std::isfinite(X.at(i, k));
        // The products are added column by column of gamma into y, so y has to start from zero.
        std::fill(y, y + p, 0.0);
        for (size_t k = 0; k < p; ++k) {
            const double xk = X.at(i, k);
            const double *g = gamma + k * p;
            for (size_t j = 0; j < p; ++j) y[j] += xk * g[j];
        }
        // The NaN marks are set after the sums. A non-finite observation loses all p coordinates
        // and a bad row of gamma loses its own coordinate, whatever value the arithmetic left
        // there, for example an infinity.
        for (size_t j = 0; j < p; ++j)
            if (bad_obs || bad_row[j]) y[j] = nan;
    }
}

// Whole-table form for an observation-major X: a step of p between observations and of 1 between
// coordinates. Y is n x p, also observation-major.
void rotate_observations(const double *gamma, const double *X, size_t n, size_t p, double *Y) {
    rotate_rows(gamma, DataView{X, p, 1}, p, 0, n, Y);
}

// Adds, for each observation, one univariate term per rotated coordinate. What does not depend on
// the observation is collected once in T, the rest is formed in row blocks. With keep, the blocks
// also store the ratio and dlog parts of the Bessel triples, which ms_mstep can take instead of
// evaluating them again at the same parameters.
void ms_log_density(DataView X, const double *mu, const double *alpha, const double *phi,
                    const double *pairs, const double *gamma, size_t n, size_t p, double *out,
                    Workers threads, PerDimensionTriples *keep) {
    // The triples stay marked invalid until every block has finished. If a pass is left by an
    // exception, or n is 0, no reader can take half-filled arrays for current ones.
    if (keep != nullptr) keep->valid = false;
    if (n == 0) return;
    if (keep != nullptr) {
        keep->ratio.resize(n * p);
        keep->dlog.resize(n * p);
    }
    std::vector<double> A(p);
    // A_j depends on the parameters alone. With alpha = 1, phi = 1, omega = 1 it is 2; an
    // observation with d = 1 then has b = 2, so s = sqrt(2 * 2) = 2 and L = log 2 - log 2 = 0.
    for (size_t j = 0; j < p; ++j) A[j] = alpha[j] * alpha[j] / phi[j] + pairs[2 * j];
    double T = 0.0;
    for (size_t j = 0; j < p; ++j) {
        const double omega = pairs[2 * j], lambda = pairs[2 * j + 1];
        // T is added to every observation, so one coordinate with a rejected omega makes the whole
        // output column NaN. The NaN is kept through the later additions to T.
        T += (std::log(phi[j]) * (-0.5) - 0.9189385332046727) + (-log_bessel_k(omega, lambda));
        // no density without a positive normal concentration (-log K would be +inf)
        if (!positive_normal(omega)) T = nan_value();
    }
    // Each block has its own Y, s and log_k and writes rows b0..b1-1 of out and of the kept
    // arrays, so blocks on different threads do not touch the same elements.
    for_blocks(n, kParallelBlock, threads, [&](size_t b0, size_t b1) {
        const size_t m = b1 - b0;
        std::vector<double> Y(m * p), s(m), log_k(m * p);
        rotate_rows(gamma, X, p, b0, b1, Y.data());
        // log K_nu_j(s_ij) from the Bessel triple, one dimension (one order) at a time
        for (size_t j = 0; j < p; ++j) {
            // The order is lambda - 1/2, not lambda: mixing the normal law over its scale takes
            // one half off the index. It is fixed for a given j, which is why the loop runs over
            // dimensions outside and observations inside.
            const double omega = pairs[2 * j], nu = pairs[2 * j + 1] - 0.5;
            for (size_t i = 0; i < m; ++i) {
                const double d = Y[i * p + j] - mu[j];
                const double b = d * d / phi[j] + omega;
                s[i] = std::sqrt(b * A[j]);
            }
            // log_k is laid out by dimension within the block (j*m + i), the kept arrays by
            // dimension over all n observations (j*n + b0 + i). Code that reads the kept arrays
            // has to use the second layout.
            bessel_triples(nu, s.data(), m, log_k.data() + j * m,
                           keep ? keep->ratio.data() + j * n + b0 : nullptr,
                           keep ? keep->dlog.data() + j * n + b0 : nullptr,
                           triple_fallback(kGigP.derivative));
            // s is taken off here, after the triples are formed, so that log_k holds the complete
            // log Bessel term the next loop adds as B.
            for (size_t i = 0; i < m; ++i) log_k[j * m + i] -= s[i];
        }
        for (size_t i = 0; i < m; ++i) {
            const double *y = Y.data() + i * p;
            double R = 0.0;
            for (size_t j = 0; j < p; ++j) {
                const double omega = pairs[2 * j], nu = pairs[2 * j + 1] - 0.5;
                const double d = y[j] - mu[j];
                const double delta = d * d / phi[j];
                const double b = delta + omega;
                const double L = std::log(b) - std::log(A[j]);
                // This is the log of (b/A)^(nu/2). It vanishes when b equals A, and it is formed
                // from two logs so that the ratio itself is not computed.
                const double u = (nu * L) * 0.5;
                const double B = log_k[j * m + i];
                const double t = (d * alpha[j]) / phi[j];
                R += u + B + t;
            }
            // R is summed over the dimensions first and T is added last, so the rounding of a row
            // does not depend on the block it falls in.
            out[b0 + i] = R + T;
        }
    });
    if (keep != nullptr) keep->valid = true;
}

// Plain sum in index order. The result is 0 for n = 0, and callers that divide by it then get a
// non-finite value.
double weight_total(const double *w, size_t n) {
    double sw = 0.0;
    for (size_t i = 0; i < n; ++i) sw += w[i];
    return sw;
}

void TraceSums::add(const double *Y, const OrientationWeights &c, const double *phi,
                    const double *alpha, const double *mu, size_t rows, ObjectiveForm form) {
    const bool centred = form == ObjectiveForm::centred;
    const size_t p = d1_.size();
    for (size_t j = 0; j < p; ++j) {
        const double aphi = alpha[j] / phi[j];
        // The sums go on from their stored values. Chunks handed over in row order therefore add
        // the same terms in the same order as a single call over all rows.
        double d1 = d1_[j], d2 = d2_[j];
        for (size_t i = 0; i < rows; ++i) {
            const double y = Y[i * p + j];
            const double h = c.factor(i, j) / phi[j];
            if (centred) {
                const double u = y - mu[j];
                const double wu = c.w[i] * u;
                d1 += wu * (u * h);
                d2 += wu * aphi;
            } else {
                const double wy = c.w[i] * y;
                d1 += wy * (y * h);
                d2 += wy * (aphi + h * mu[j]);
            }
        }
        d1_[j] = d1;
        d2_[j] = d2;
    }
}

// Adds up the per-dimension sums in index order and leaves them unchanged, so more rows may still
// be added afterwards.
void TraceSums::result(double *t1, double *t2) const {
    double s1 = 0.0, s2 = 0.0;
    for (size_t j = 0; j < d1_.size(); ++j) {
        s1 += d1_[j];
        s2 += d2_[j];
    }
    *t1 = s1;
    *t2 = s2;
}

// One-call form for a Y that is already rotated and held whole; traces_at does the same work in
// chunks.
void orientation_traces(const double *Y, const OrientationWeights &c, const double *phi,
                        const double *alpha, const double *mu, size_t n, size_t p,
                        ObjectiveForm form, double *t1, double *t2) {
    TraceSums sums(p);
    sums.add(Y, c, phi, alpha, mu, n, form);
    sums.result(t1, t2);
}

// The three scratch vectors are overwritten for each row. The bad_ flags, like A_ and B_, last for
// the life of the object, so a bad entry in one chunk still counts when the result is read.
CrossProductSums::CrossProductSums(size_t p)
    : p_(p), A_(p * p, 0.0), B_(p * p, 0.0), wx_(p), yh_(p), gm_(p), bad_wx_(p, 0),
      bad_yh_(p, 0), bad_gm_(p, 0) {}

// Accumulates A[a,b] = sum_i w_i x_ia y_ib h_ib and B[a,b] = sum_i w_i x_ia (alpha_b/phi_b + h_ib
// mu_b), where h_ib is the factor over phi_b. Index a is a data coordinate and b a rotated one. X,
// Y and c must all start at the same observation.
void CrossProductSums::add(DataView X, const double *Y, const OrientationWeights &c,
                           const double *phi, const double *alpha, const double *mu,
                           size_t rows) {
    const size_t p = p_;
    for (size_t i = 0; i < rows; ++i) {
        for (size_t a = 0; a < p; ++a) {
            // The weight goes into the x side once, so both products share the same left factor. A
            // non-finite value marks data coordinate a for good.
            wx_[a] = c.w[i] * X.at(i, a);
            if (!std::isfinite(wx_[a])) bad_wx_[a] = 1;
        }
        for (size_t b = 0; b < p; ++b) {
            const double h = c.factor(i, b) / phi[b];
            yh_[b] = Y[i * p + b] * h;
            gm_[b] = alpha[b] / phi[b] + h * mu[b];
            if (!std::isfinite(yh_[b])) bad_yh_[b] = 1;
            if (!std::isfinite(gm_[b])) bad_gm_[b] = 1;
        }
        for (size_t b = 0; b < p; ++b) {
            double *Ab = A_.data() + b * p, *Bb = B_.data() + b * p;
            const double yb = yh_[b], gb = gm_[b];
            for (size_t a = 0; a < p; ++a) {
                // Each observation adds an outer product, so no table of weighted rows is stored.
                // The matrices are column-major with the rotated coordinate as the column.
                Ab[a] += yb * wx_[a];
                Bb[a] += gb * wx_[a];
            }
        }
    }
}

// Puts NaN over the whole row a or column b of a non-finite factor, as dgemm_nn would for the full
// product. Without this, the plain sums could show an infinity in such a place.
void CrossProductSums::result(double *A, double *B) const {
    const size_t p = p_;
    const double nan = nan_value();
    for (size_t b = 0; b < p; ++b)
        for (size_t a = 0; a < p; ++a) {
            A[a + b * p] = bad_wx_[a] || bad_yh_[b] ? nan : A_[a + b * p];
            B[a + b * p] = bad_wx_[a] || bad_gm_[b] ? nan : B_[a + b * p];
        }
}

// One-call form for an observation-major X and a Y that already holds its rotation by the current
// orientation.
void orientation_cross_products(const double *X, const double *Y, const OrientationWeights &c,
                                const double *phi, const double *alpha, const double *mu,
                                size_t n, size_t p, double *A, double *B) {
    CrossProductSums sums(p);
    sums.add(DataView{X, p, 1}, Y, c, phi, alpha, mu, n);
    sums.result(A, B);
}

void weighted_scatter_about_zero(const double *X, const double *r, size_t n, size_t p, double *S) {
    if (p == 0) return;
    const std::vector<double> zero(p, 0.0);
    // Covariance divides by the sum of the weights, and the loop below multiplies that sum back
    // in, which leaves sum_i r_i x_i x_i'. The zero mean vector keeps the moments about the
    // origin.
    Covariance(static_cast<int>(n), static_cast<int>(p), X, r, zero.data(), S);
    const double total = weight_total(r, n);
    for (size_t k = 0; k < p * p; ++k) S[k] *= total;
}

// Q = (Gamma S)', so its rows are data coordinates and its columns rotated ones. That is the
// layout of A and B in the cross products, and update_orientation subtracts them entry by entry.
void rotated_bound_transposed(const double *gamma, const double *S, size_t p, double *Q) {
    std::vector<double> GS(p * p);
    dgemm_nn(p, p, p, gamma, S, GS.data());
    transpose_square(GS.data(), p, Q);
}

namespace {

// v_j += sum_i (e_ij / phi_j) ((sum_k x_ik^2) w_i) over `rows` rows (X a view of the first).
void add_per_dimension_bound(DataView X, const OrientationWeights &c, const double *phi,
                             size_t rows, size_t p, double *v) {
    // The squared length times the weight is the same for all dimensions, so it is formed once per
    // row. The lengths come from the unrotated data, because an orthogonal gamma leaves them
    // unchanged.
    std::vector<double> q(rows);
    for (size_t i = 0; i < rows; ++i) {
        double ss = 0.0;
        for (size_t k = 0; k < p; ++k) ss += X.at(i, k) * X.at(i, k);
        q[i] = ss * c.w[i];
    }
    for (size_t j = 0; j < p; ++j) {
        // v_j continues from the earlier chunks, so the caller must zero v before the first one.
        double s = v[j];
        for (size_t i = 0; i < rows; ++i) s += (c.factor(i, j) / phi[j]) * q[i];
        v[j] = s;
    }
}

// r_i = w_i max_j e_ij / phi_j (the first largest; a NaN factor is passed over after the
// first dimension) over `rows` rows.
void per_observation_bound_weights(const OrientationWeights &c, const double *phi, size_t rows,
                                   size_t p, double *r) {
    // Replaces the factors of a row by their largest, so one scatter matrix serves all dimensions.
    // Factors 2, 5, 5 with weight 0.5 give r = 2.5. Dimension 0 is read without a check, so p must
    // be at least 1; a NaN there stays, since no comparison with it is true.
    for (size_t i = 0; i < rows; ++i) {
        double m = c.factor(i, 0) / phi[0];
        for (size_t j = 1; j < p; ++j) {
            const double h = c.factor(i, j) / phi[j];
            if (h > m) m = h;
        }
        r[i] = m * c.w[i];
    }
}

}  // namespace

// Zeroes v and runs the accumulator once over all rows of an observation-major X.
void per_dimension_bound(const double *X, const OrientationWeights &c, const double *phi,
                         size_t n, size_t p, double *v) {
    std::fill(v, v + p, 0.0);
    add_per_dimension_bound(DataView{X, p, 1}, c, phi, n, p, v);
}

// Q = Gamma' diag(d), with data coordinates as rows like rotated_bound_transposed. The diagonal is
// written out as a full matrix so that dgemm_nn handles the non-finite entries.
void transposed_times_diagonal(const double *gamma, const double *d, size_t p, double *Q) {
    std::vector<double> Gt(p * p), D(p * p, 0.0);
    transpose_square(gamma, p, Gt.data());
    for (size_t j = 0; j < p; ++j) D[j + j * p] = d[j];
    dgemm_nn(p, p, p, Gt.data(), D.data(), Q);
}

// Turns F = U diag(s) V' into the orthogonal matrix V U', dropping the singular values, then fixes
// the sign of each row if asked. F is scratch: the decomposition overwrites it. On false, out has
// not been written, so the caller must supply a matrix itself.
bool orientation_candidate(double *F, size_t p, RowFlip flip, double *out) {
    if (p == 0) return true;
    for (size_t k = 0; k < p * p; ++k)
        if (!std::isfinite(F[k])) return false;
    const int P = static_cast<int>(p);
    std::vector<double> s(p), U(p * p), VT(p * p), V(p * p), Ut(p * p);
    if (svd_status(P, P, F, s.data(), U.data(), VT.data()) != 0) return false;
    transpose_square(VT.data(), p, V.data());
    transpose_square(U.data(), p, Ut.data());
    dgemm_nn(p, p, p, V.data(), Ut.data(), out);
    if (flip == RowFlip::none) return true;
    for (size_t k = 0; k < p; ++k) {
        const double d = out[k + k * p];
        // A row is negated as a whole, which keeps out orthogonal. With p = 1 and F = -2, V U' is
        // -1 and the flip makes it 1. The two flipping modes differ for a NaN diagonal entry:
        // `negative` leaves the row alone, the other mode negates it.
        const bool negate = flip == RowFlip::negative ? d < 0.0 : !(d >= 0.0);
        const double sign = negate ? -1.0 : 1.0;
        for (size_t c = 0; c < p; ++c) out[k + c * p] *= sign;
    }
    return true;
}

namespace {

// The traces of one contribution at the orientation gamma, over all observations in row
// chunks (rotations on the threads).
void traces_at(const double *gamma, DataView X, const OrientationWeights &c, const double *phi,
               const double *alpha, const double *mu, size_t n, size_t p, ObjectiveForm form,
               Workers threads, double *t1, double *t2) {
    // Y holds one chunk at a time. Rotation writes row b0 at position b0 - c0: with a chunk
    // starting at 100, a block starting at 120 fills Y from row 20.
    const size_t chunk = chunk_rows(threads);
    std::vector<double> Y(std::min(chunk, n) * p);
    TraceSums sums(p);
    for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            rotate_rows(gamma, X, p, b0, b1, Y.data() + (b0 - c0) * p);
        },
        [&](size_t c0, size_t c1) {
            // Y restarts at each chunk while the weights cover all observations, so c.from(c0)
            // moves the weights to the row that Y begins with.
            sums.add(Y.data(), c.from(c0), phi, alpha, mu, c1 - c0, form);
        });
    sums.result(t1, t2);
}

}  // namespace

double orientation_objective(const double *gamma, const double *X, const double *phi,
                             const double *alpha, const double *mu, const double *w,
                             const double *E, size_t n, size_t p, ObjectiveForm form) {
    // X and E are observation-major tables here and the pass runs on one thread. The drivers reach
    // the same sums through update_orientation instead.
    double t1 = 0.0, t2 = 0.0;
    traces_at(gamma, DataView{X, p, 1}, OrientationWeights{w, E, p, 1}, phi, alpha, mu, n, p,
              form, 1, &t1, &t2);
    return orientation_objective_from_traces(t1, t2, weight_total(w, n));
}

// Builds a matrix F from the cross products, the chosen bound and the current orientation, takes
// its orthogonal candidate, and keeps the candidate only if it wins on the centred objective.
// Otherwise out gets the incoming gamma. out must be a separate array, since gamma is still needed
// after the candidate has been written.
void update_orientation(const double *gamma, DataView X, const double *phi,
                        const double *alpha, const double *mu, const double *w,
                        const double *E, size_t n, size_t p, OrientationBound bound,
                        double *out, Workers threads) {
    if (p == 0) return;
    const OrientationWeights c{w, E, p, 1};
    const bool per_observation = bound == OrientationBound::per_observation;
    const size_t chunk = chunk_rows(threads);
    std::vector<double> Y(std::min(chunk, n) * p), A(p * p), B(p * p), Q(p * p), v(p, 0.0), r;
    // The weights r are kept for all n rows because their scatter matrix is formed in a later
    // pass; the per-dimension bound needs just the p sums in v.
    if (per_observation) r.resize(n);
    CrossProductSums products(p);
    TraceSums incoming(p);
    // one pass: the cross products, the bound's sums and the incoming orientation's traces
    for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            rotate_rows(gamma, X, p, b0, b1, Y.data() + (b0 - c0) * p);
            if (per_observation) per_observation_bound_weights(c.from(b0), phi, b1 - b0, p, r.data() + b0);
        },
        [&](size_t c0, size_t c1) {
            // A view of the data that begins at row c0. It has to match Y and c.from(c0), which
            // also begin there, because the accumulators count rows from zero.
            const DataView Xc{X.x + c0 * X.row, X.row, X.col};
            products.add(Xc, Y.data(), c.from(c0), phi, alpha, mu, c1 - c0);
            if (!per_observation) add_per_dimension_bound(Xc, c.from(c0), phi, c1 - c0, p, v.data());
            // The incoming orientation's traces are gathered while its rotated rows are at hand,
            // which saves another rotation pass when the two objectives are compared.
            incoming.add(Y.data(), c.from(c0), phi, alpha, mu, c1 - c0, ObjectiveForm::centred);
        });
    // Swapping with an empty vector gives the chunk buffer back before traces_at allocates one of
    // its own; clear() would keep the memory.
    std::vector<double>().swap(Y);
    const double sw = weight_total(w, n);
    products.result(A.data(), B.data());
    if (per_observation) {
        // Covariance(X, r, 0) times sum_i r_i, as weighted_scatter_about_zero
        std::vector<double> S(p * p);
        const std::vector<double> zero(p, 0.0);
        const double total = weight_total(r.data(), n);
        weighted_scatter_of(
            n, p, X, [&r](size_t l) { return r[l]; }, total, zero.data(), S.data(), threads);
        for (size_t k = 0; k < p * p; ++k) S[k] *= total;
        rotated_bound_transposed(gamma, S.data(), p, Q.data());
    } else {
        transposed_times_diagonal(gamma, v.data(), p, Q.data());
    }
    std::vector<double> F(p * p);
    // A, Q and B share one layout, so the difference is taken entry by entry. If the weights are
    // all zero, sw is 0, F is not finite, the candidate is refused and the component keeps its
    // orientation.
    for (size_t k = 0; k < p * p; ++k) F[k] = ((A[k] - Q[k]) - B[k]) / sw;
    bool keep_old = !orientation_candidate(F.data(), p, RowFlip::negative, out);
    if (!keep_old) {
        double t1 = 0.0, t2 = 0.0;
        // The candidate is judged after its row signs were changed, so the comparison is on the
        // very matrix that would be returned. Both sides use the centred form and the same sw.
        traces_at(out, X, c, phi, alpha, mu, n, p, ObjectiveForm::centred, threads, &t1, &t2);
        const double o_new = orientation_objective_from_traces(t1, t2, sw);
        incoming.result(&t1, &t2);
        keep_old = !candidate_wins(o_new, orientation_objective_from_traces(t1, t2, sw));
    }
    if (keep_old) std::copy(gamma, gamma + p * p, out);
}

// Form for an observation-major X, on one thread and with no interrupt poller.
void update_orientation(const double *gamma, const double *X, const double *phi,
                        const double *alpha, const double *mu, const double *w,
                        const double *E, size_t n, size_t p, OrientationBound bound,
                        double *out) {
    update_orientation(gamma, DataView{X, p, 1}, phi, alpha, mu, w, E, n, p, bound, out, 1);
}

// Gathers four sums per dimension. D adds up (e*m1 - 1)w, which is sw*(m1*m2 - 1) when m2 is the
// weighted mean of e. With unit weights, e = 1, 3, m1 = 1, m2 = 2 and y = 1, 2, the sums are D =
// 2, sq = 4, sp = 1 - 2 = -1 and sy = 3.
void LocationSkewnessSums::add(const double *Y, const double *E, const double *w, size_t rows) {
    const bool weight_first = grouping_ == SkewnessGrouping::weight_first;
    const size_t p = D_.size();
    for (size_t j = 0; j < p; ++j) {
        double D = D_[j], sq = sq_[j], sp = sp_[j], sy = sy_[j];
        for (size_t i = 0; i < rows; ++i) {
            const double e = E[i * p + j], y = Y[i * p + j];
            const double Qij = (e * m1_[j] - 1.0) * w[i];
            D += Qij;
            sq += y * Qij;
            // The two groupings are equal in exact arithmetic and differ in rounding. Changing one
            // for the other can alter the last digits of a fit.
            sp += weight_first ? y * ((m2_[j] - e) * w[i]) : (y * (m2_[j] - e)) * w[i];
            sy += y * w[i];
        }
        D_[j] = D;
        sq_[j] = sq;
        sp_[j] = sp;
        sy_[j] = sy;
    }
    // The weight total is kept once for all dimensions, outside the loop over j; inside it, the
    // total would be counted p times.
    for (size_t i = 0; i < rows; ++i) sw_ += w[i];
}

// Solves for the location and skewness of each dimension. For the sums D = 2, sq = 4, sp = -1 with
// a = 1, mu = 4/2 = 2 and alpha = -1/2; with m1 = 1, mu + alpha*m1 is 1.5, the mean of y = 1, 2.
void LocationSkewnessSums::result(double a, double *mu, double *alpha) const {
    for (size_t j = 0; j < D_.size(); ++j) {
        // The normal route divides by D, which is zero when, for instance, every e equals 1/m1. In
        // this branch the location falls back to the weighted mean and the skewness to zero. With
        // a zero weight total, both come out NaN.
        if (location_skewness_unidentified(D_[j], sw_, m1_[j], m2_[j])) {
            mu[j] = sy_[j] / sw_;
            alpha[j] = sw_ > 0.0 ? 0.0 : nan_value();  // no membership: no update
            continue;
        }
        mu[j] = sq_[j] / D_[j];
        alpha[j] = (sp_[j] * a) / D_[j];
    }
}

// One-call form over a whole rotated table. m1 and m2 must be the means under the same weights w,
// because the sums are built around them.
void location_skewness_update(const double *Y, const double *E, const double *w,
                              const double *m1, const double *m2, size_t n, size_t p,
                              double a, SkewnessGrouping grouping, double *mu, double *alpha) {
    LocationSkewnessSums sums(p, m1, m2, grouping);
    sums.add(Y, E, w, n);
    sums.result(a, mu, alpha);
}

// The second call starts from the pair the first one left and uses the same means, so the two
// calls are successive steps and not a repetition.
void update_pair_twice(double *pair, double m1, double m2, double m3) {
    const double means[3] = {m1, m2, m3};
    updateol(pair, means, 2);
    updateol(pair, means, 2);
}

// The part of the expected log-likelihood that depends on omega and lambda, per unit of weight, up
// to a constant. ms_mstep uses it to compare two pairs at the same means, so the constant cancels.
// m1, m2 and m3 are the means of W, 1/W and log W.
double pair_objective(double omega, double lambda, double m1, double m2, double m3) {
    return (lambda - 1.0) * m3 - 0.5 * omega * (m1 + m2) - log_bessel_k(omega, lambda);
}

// One M-step for one component, in three rotation passes: moments at the old orientation, location
// and skewness at the new one, then the scales about the new location. The pairs come last, from
// the moment means alone. The inputs are the old parameters throughout, so the outputs belong in
// separate arrays; gamma_out in particular must not be gamma.
void ms_mstep(const double *x, const double *gamma, const double *mu, const double *phi,
              const double *alpha, const double *pairs, const double *w, size_t n, size_t p,
              int a, int t, MStepVariant variant, double *mu_out, double *alpha_out,
              double *phi_out, double *gamma_out, double *pairs_out, Workers threads,
              const PerDimensionTriples *known) {
    if (p == 0) return;
    std::vector<double> ones;
    // No weights means that every observation counts once. The vector of ones outlives this block,
    // since w points into it for the rest of the call.
    if (w == nullptr) {
        ones.assign(n, 1.0);
        w = ones.data();
    }
    // The host's data are column-major: a step of 1 between observations and of n between
    // coordinates.
    const DataView X{x, 1, n};
    const size_t chunk = chunk_rows(threads), rows = std::min(chunk, n);
    // E[1/W] enters every pass; E[W] and E[log W] only their weighted means
    std::vector<double> E1W(n * p), Y(rows * p), EW(rows * p), ElogW(rows * p);
    WeightedColumnSums s1(p), s2(p), s3(p);
    for_chunks(
        n, chunk, threads,
        [&](size_t b0, size_t b1, size_t c0) {
            const size_t m = b1 - b0, r0 = b0 - c0;
            double *y = Y.data() + r0 * p;
            rotate_rows(gamma, X, p, b0, b1, y);
            std::vector<double> delta(m * p);
            for (size_t i = 0; i < m; ++i)
                for (size_t j = 0; j < p; ++j) {
                    const double d = y[i * p + j] - mu[j];
                    delta[i * p + j] = (d * d) / phi[j];
                }
            // The kept triples are usable only if they were formed at these same parameters and
            // data; rows_from(b0, n) points them at the block's first row. Without them, the empty
            // KnownTriples is passed.
            per_dimension_moments(delta.data(), m, p, pairs, phi, alpha, EW.data() + r0 * p,
                                  E1W.data() + b0 * p, ElogW.data() + r0 * p,
                                  known ? known->rows_from(b0, n) : KnownTriples{});
        },
        [&](size_t c0, size_t c1) {
            s1.add(EW.data(), w + c0, c1 - c0);
            // E1W covers all n rows and needs the offset c0*p. EW and ElogW hold just the current
            // chunk and are read from their start.
            s2.add(E1W.data() + c0 * p, w + c0, c1 - c0);
            s3.add(ElogW.data(), w + c0, c1 - c0);
        });
    std::vector<double>().swap(EW);
    std::vector<double>().swap(ElogW);
    interrupt_point(threads);
    // The two bounds take turns with the iteration number: an odd t uses the per-observation
    // bound, an even t the per-dimension one. Testing against 0 rather than 1 also classes
    // negative odd values as odd.
    const OrientationBound bound =
        (t % 2 != 0) ? OrientationBound::per_observation : OrientationBound::per_dimension;
    update_orientation(gamma, X, phi, alpha, mu, w, E1W.data(), n, p, bound, gamma_out, threads);

    // moment means (sum_i T_ij w_i) / sw, sw = sum_i w_i; then, at Y' = Gamma_out X, the
    // location and skewness and the weighted means of Y'
    const double sw = weight_total(w, n);
    std::vector<double> m1(p), m2(p), m3(p), ybar(p);
    s1.means(sw, m1.data());
    s2.means(sw, m2.data());
    s3.means(sw, m3.data());
    // This pass needs the new orientation and the complete means m1 and m2, so it cannot be merged
    // with the first one.
    LocationSkewnessSums location(p, m1.data(), m2.data(), SkewnessGrouping::weight_first);
    WeightedColumnSums sy(p);
    auto rotate_out = [&](size_t b0, size_t b1, size_t c0) {
        rotate_rows(gamma_out, X, p, b0, b1, Y.data() + (b0 - c0) * p);
    };
    for_chunks(n, chunk, threads, rotate_out, [&](size_t c0, size_t c1) {
        location.add(Y.data(), E1W.data() + c0 * p, w + c0, c1 - c0);
        sy.add(Y.data(), w + c0, c1 - c0);
    });
    location.result(static_cast<double>(a), mu_out, alpha_out);
    sy.means(sw, ybar.data());
    // scales from the squared deviations about the new location
    std::vector<double> sv(p, 0.0);
    // The data are rotated once more because mu_out is known only after the previous pass has seen
    // every row. Y holds one chunk, so the earlier rotation is no longer available.
    for_chunks(n, chunk, threads, rotate_out, [&](size_t c0, size_t c1) {
        for (size_t j = 0; j < p; ++j) {
            double s = sv[j];
            for (size_t i = c0; i < c1; ++i) {
                const double d = Y[(i - c0) * p + j] - mu_out[j];
                s += ((d * d) * E1W[i * p + j]) * w[i];
            }
            sv[j] = s;
        }
    });
    for (size_t j = 0; j < p; ++j) {
        // The scale is alpha^2 m1 + V - 2 gap alpha. With unit weights, e = 1, 3, y = 1, 2, mu =
        // 2, alpha = -0.5 and m1 = 1: V = 0.5, gap = 1.5 - 2 = -0.5, and the value is 0.25 + (0.5
        // - 0.5) = 0.25 before floor_scale.
        const double V = sv[j] / sw;
        const double gap = ybar[j] - mu_out[j];
        phi_out[j] =
            floor_scale(alpha_out[j] * alpha_out[j] * m1[j] + (V - (gap + gap) * alpha_out[j]));
    }
    for (size_t j = 0; j < p; ++j) {
        double pair[2] = {pairs[2 * j], pairs[2 * j + 1]};
        // For a positive omega this changes at most the rounding of the starting value; a negative
        // omega becomes NaN.
        if (variant.omega_through_log) pair[0] = std::exp(std::log(pair[0]));
        update_pair_twice(pair, m1[j], m2[j], m3[j]);
        // Raises lambda to at least 1: 0.4 becomes 1 and 2.5 stays. A NaN lambda is left as NaN
        // because the comparison is then false.
        if (variant.index_bound && 1.0 > pair[1]) pair[1] = 1.0;
        // the bounded pair is not the maximiser of the pair's part of the expected
        // complete-data log-likelihood: under the pair guard it must not lower that part
        const double omega = pairs[2 * j], lambda = pairs[2 * j + 1];
        // The old pair returns unless the new one is at least as good; the negated >= makes a NaN
        // objective count as a loss. When the bound applies and the old lambda is below 1, the
        // test is skipped, since going back would break the bound.
        if (variant.pair_guard == PairGuard::objective && (!variant.index_bound || lambda >= 1.0) &&
            !(pair_objective(pair[0], pair[1], m1[j], m2[j], m3[j]) >=
              pair_objective(omega, lambda, m1[j], m2[j], m3[j]))) {
            pair[0] = omega;
            pair[1] = lambda;
        }
        pairs_out[2 * j] = pair[0];
        pairs_out[2 * j + 1] = pair[1];
    }
}

namespace {

// n x G observation-major table of component log-densities (column g from component g).
void ms_component_logdensities(const double *x, DataLayout layout, const double *mu,
                               const double *alpha, const double *const *pairs,
                               const double *const *gammas, const double *phi, size_t n,
                               size_t p, size_t G, double *L, Workers threads = 1) {
    // Each component is evaluated into a contiguous column and then spread over L with stride G,
    // because L keeps the G values of one observation together.
    std::vector<double> col(n);
    for (size_t g = 0; g < G; ++g) {
        ms_log_density(x, layout, mu + g * p, alpha + g * p, phi + g * p, pairs[g], gammas[g], n,
                       p, col.data(), threads);
        for (size_t i = 0; i < n; ++i) L[i * G + g] = col[i];
    }
}

// A column keeps, with hold = kept, the Bessel triples of its density for the component's
// M-step (2 n p doubles); otherwise the M-step forms them again (the same values, at the
// same arguments).
using MsColumns = ColumnCache<PerDimensionTriples>;

// Columns g0..g1-1 of the cache current at the present parameters (host column-major x).
void refresh_columns(MsColumns &cache, const double *x, const double *mu, const double *alpha,
                     const double *const *pairs, const double *const *gammas,
                     const double *phi, size_t n, size_t p, size_t g0, size_t g1,
                     Workers threads, TripleKeep hold) {
    for (size_t g = g0; g < g1; ++g) {
        // Asked before each column, on the calling thread, so that a refresh over many components
        // can stop between two of them.
        interrupt_point(threads);
        const double *m = mu + g * p, *a = alpha + g * p, *f = phi + g * p;
        // The copied parameters tell the cache whether a column is still current, so every
        // parameter the density reads has to be listed. The proportions are left out on purpose:
        // they enter later, in the weights and the log-likelihood.
        cache.refresh(g,
                      parameter_copy({{m, p}, {a, p}, {f, p}, {pairs[g], 2 * p},
                                      {gammas[g], p * p}}),
                      [&](double *column, PerDimensionTriples &kept) {
                          ms_log_density(column_major_view(x, n), m, a, f, pairs[g], gammas[g],
                                         n, p, column, threads,
                                         hold == TripleKeep::kept ? &kept : nullptr);
                      });
    }
}

void ms_weights(const double *x, DataLayout layout, const double *mu, const double *alpha,
                const double *const *pairs, const double *const *gammas, const double *phi,
                size_t n, size_t G, size_t p, int power, const double *pi, double *W,
                Workers threads = 1) {
    // Evaluates all densities afresh without a cache, then turns each row into weights. The
    // drivers use refresh_columns for the same table.
    std::vector<double> L(n * G);
    ms_component_logdensities(x, layout, mu, alpha, pairs, gammas, phi, n, p, G, L.data(),
                              threads);
    normalise_rows(L.data(), n, G, pi, power, Normalise::unshifted, W, nullptr, threads);
}

// llikMS: sum_i log(sum_g exp(l_ig) pi_g) on the host's column-major data.
double ms_loglik(const double *x, const double *mu, const double *alpha,
                 const double *const *pairs, const double *const *gammas, const double *phi,
                 size_t n, size_t p, size_t G, const double *pi) {
    std::vector<double> L(n * G);
    ms_component_logdensities(x, DataLayout::column_major, mu, alpha, pairs, gammas, phi, n, p, G,
                              L.data());
    return mixture_loglik(L.data(), n, G, pi);
}

// Whether an iteration may keep an update that lowers the log-likelihood.
enum class Guard {
    none,          // every update is taken
    keep_previous, // a component update that lowers the log-likelihood is undone
    retry          // an iteration that lowers it is made again from its start with the
                   // pair guard, and undone if it still lowers it
};

// Which EM iteration: MS recomputes the weights before every component's M-step, writes
// separate outputs and undoes a component update that lowers the log-likelihood; MSr
// weighs once per iteration, updates in place and retries an iteration that lowers it.
struct IterationVariant {
    bool weights_per_component;
    MStepVariant mstep;
    // keep_previous is acted on inside ms_iteration, retry in ms_driver around whole iterations.
    Guard guard;
};

// The mixture log-likelihood raises with every EM iteration only with ordinary posterior
// weights: weight exponent 1 and no labelled observation.
bool loglik_guarded(int power, const int *labels, size_t n) {
    // A label above 0 marks an observation as labelled; 0 and negative labels do not. A null
    // labels pointer means that there are none.
    if (power != 1) return false;
    for (size_t i = 0; labels != nullptr && i < n; ++i)
        if (labels[i] > 0) return false;
    return true;
}

// One EM sweep over the components; pi_g = (sum_i Z_ig) / n over the last weights.  The
// weights come from the cache's columns of component log-densities, each evaluated again
// only when its component's parameters changed (so every weights matrix equals one formed
// from scratch), and each M-step takes its component's Bessel triples from its column.
// Under the guard the log-likelihood from the columns is compared before and after each
// update (for the last component at the new proportions, which do not lower it): an
// update that lowers it, or makes it NaN, is undone and the component keeps its previous
// parameters (and its column is made again at them).  The guard applies with weight
// exponent 1 and no labelled observation.  Without a cache a local one serves the sweep.
void ms_iteration(const double *x, double *const *gammas, double *mu, double *phi,
                  double *alpha, double *const *pairs, size_t n, size_t p, size_t G,
                  double *pi, int power, const int *labels, int t, IterationVariant variant,
                  MsColumns *cache = nullptr, Workers threads = 1,
                  TripleKeep hold = TripleKeep::kept) {
    // True for keep_previous only, so with retry the sweep takes every update and leaves the
    // comparison to its caller.
    const bool guard = variant.guard == Guard::keep_previous && loglik_guarded(power, labels, n);
    std::vector<double> Z(n * G), w(n), m(p), f(p), a(p), m_o(p), a_o(p), f_o(p),
        g_o(p * p), pr_o(2 * p), pi_new(G), old_gamma, old_pairs;
    // With a cache passed in, the local one is made with zero sizes and costs next to nothing.
    MsColumns local(cache != nullptr ? 0 : n, cache != nullptr ? 0 : G);
    MsColumns &columns = cache != nullptr ? *cache : local;
    for (size_t g = 0; g < G; ++g) {
        if (g == 0 || variant.weights_per_component) {
            // All columns are asked for, but after the first component just the one whose
            // parameters changed has to be evaluated. The weights for component 1 thus already
            // reflect the update of component 0.
            refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, 0, G, threads, hold);
            normalise_rows(columns.table(), n, G, pi, power, Normalise::unshifted, Z.data(),
                           nullptr, threads);
            // The labels are applied after the normalisation, which writes the whole of Z and
            // would otherwise overwrite them.
            combinewk1(Z.data(), static_cast<int>(n), static_cast<int>(G), labels);
        } else {
            // the weights stay; component g's column (unchanged since they were made) is current
            refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1, threads,
                        hold);
        }
        interrupt_point(threads);
        // The copies serve twice: as the M-step's inputs and as the values to go back to if the
        // update is undone.
        std::copy(mu + g * p, mu + g * p + p, m.begin());
        std::copy(phi + g * p, phi + g * p + p, f.begin());
        std::copy(alpha + g * p, alpha + g * p + p, a.begin());
        for (size_t i = 0; i < n; ++i) w[i] = Z[i * G + g];
        ms_mstep(x, gammas[g], m.data(), f.data(), a.data(), pairs[g], w.data(), n, p, power, t,
                 variant.mstep, m_o.data(), a_o.data(), f_o.data(), g_o.data(), pr_o.data(),
                 threads, &columns.kept(g));
        const bool last = g + 1 == G;
        const double *pi_cmp = pi;
        double before = 0.0;
        if (guard) {
            // For the last component both sides of the comparison use the proportions that this
            // sweep will end with, since they come from the same Z as the final line. Earlier
            // components are compared at the present pi.
            if (last) {
                mixing_proportions(Z.data(), static_cast<int>(n), G, pi_new.data());
                pi_cmp = pi_new.data();
            }
            // This must be taken before the parameters are overwritten: the table still holds
            // every column at the old values.
            before = mixture_loglik(columns.table(), n, G, pi_cmp, threads);
            old_gamma.assign(gammas[g], gammas[g] + p * p);
            old_pairs.assign(pairs[g], pairs[g] + 2 * p);
        }
        std::copy(f_o.begin(), f_o.end(), phi + g * p);
        std::copy(m_o.begin(), m_o.end(), mu + g * p);
        std::copy(a_o.begin(), a_o.end(), alpha + g * p);
        std::copy(pr_o.begin(), pr_o.end(), pairs[g]);
        std::copy(g_o.begin(), g_o.end(), gammas[g]);
        // Without the guard, column g is left out of date here; the next refresh notices the
        // changed parameters.
        if (!guard) continue;
        refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1, threads,
                        hold);
        const double after = mixture_loglik(columns.table(), n, G, pi_cmp, threads);
        // If the value before was NaN there is nothing to compare with and the update stands. If
        // only the value after is NaN, the >= is false and the update is undone.
        if (std::isnan(before) || after >= before) continue;
        std::copy(f.begin(), f.end(), phi + g * p);
        std::copy(m.begin(), m.end(), mu + g * p);
        std::copy(a.begin(), a.end(), alpha + g * p);
        std::copy(old_pairs.begin(), old_pairs.end(), pairs[g]);
        std::copy(old_gamma.begin(), old_gamma.end(), gammas[g]);
        refresh_columns(columns, x, mu, alpha, pairs, gammas, phi, n, p, g, g + 1, threads,
                        hold);
    }
    // Uses the weights of the last E-step in the sweep. For the variant that weighs once, these
    // are the weights made before component 0 was updated.
    mixing_proportions(Z.data(), static_cast<int>(n), G, pi);
}

constexpr IterationVariant kIterationMS{true, kMStepMS, Guard::keep_previous};
constexpr IterationVariant kIterationMSr{false, kMStepMSr, Guard::retry};

// The parameters an iteration changes, to make it again from its start.
struct MsState {
    // Deep copies, with the per-component blocks laid end to end: 2p values per pair block and p*p
    // per orientation. With p = 3, component 1 begins at 6 in pairs and at 9 in gammas.
    std::vector<double> mu, phi, alpha, pi, pairs, gammas;
    MsState(const double *m, const double *f, const double *a, const double *pr,
            const double *const *pairs_tab, const double *const *gammas_tab, size_t p, size_t G)
        : mu(m, m + G * p), phi(f, f + G * p), alpha(a, a + G * p), pi(pr, pr + G) {
        for (size_t g = 0; g < G; ++g) {
            pairs.insert(pairs.end(), pairs_tab[g], pairs_tab[g] + 2 * p);
            gammas.insert(gammas.end(), gammas_tab[g], gammas_tab[g] + p * p);
        }
    }
    // Writes the values back through the block tables and does not change the pointers. p and G
    // must be those the copy was made with.
    void restore(double *m, double *f, double *a, double *pr, double *const *pairs_tab,
                 double *const *gammas_tab, size_t p, size_t G) const {
        std::copy(mu.begin(), mu.end(), m);
        std::copy(phi.begin(), phi.end(), f);
        std::copy(alpha.begin(), alpha.end(), a);
        std::copy(pi.begin(), pi.end(), pr);
        for (size_t g = 0; g < G; ++g) {
            std::copy(pairs.begin() + g * 2 * p, pairs.begin() + (g + 1) * 2 * p, pairs_tab[g]);
            std::copy(gammas.begin() + g * p * p, gammas.begin() + (g + 1) * p * p, gammas_tab[g]);
        }
    }
};

void ms_driver(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
               const double *x, double *trace, const int *max_iter, const int *n, const int *p,
               const int *G, const double *tol, const int *labels, double *pi, const int *power,
               int *n_filled, IterationVariant variant, Workers threads, size_t budget) {
    // The sizes are checked as signed ints before they are converted. On refusal nothing but
    // n_filled is written and the parameters stay as they came.
    if (!fit_sizes_valid(*n, *p, *G)) {
        *n_filled = 3;
        return;
    }
    const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
    const int a = *power;
    Driver driver(trace, *max_iter, *tol, n_filled);
    driver.run([&](Driver &d) {
        // The workers come from the driver, not from the bare argument, so that the interrupt
        // points in the passes below have a poller to ask.
        const korvat::detail::Workers workers = d.workers(threads);
        double **pairs = d.blocks(ol_ms, GG, 2 * pp).table();
        double **gammas = d.blocks(gamma, GG, pp * pp).table();
        d.watch(mu, GG * pp);
        d.watch(phi, GG * pp);
        d.watch(alpha, GG * pp);
        d.watch(pi, GG);
        // the log-likelihood's columns serve the next iteration's first weights
        // and, while they fit the budget, each component's triples for its M-step
        MsColumns cache(nn, GG);
        // A component's triples take two n x p arrays. With n = 1000, p = 5 and G = 3 that is
        // 10000 doubles each and 30000 together, to be weighed against the budget.
        const TripleKeep hold = triple_keep_for(2 * nn * pp, GG, budget);
        const bool retry = variant.guard == Guard::retry && loglik_guarded(a, labels, nn);
        // Refreshes every column first, so the value belongs to the parameters as they stand at
        // the call, even straight after a restore.
        auto loglik_now = [&] {
            refresh_columns(cache, x, mu, alpha, pairs, gammas, phi, nn, pp, 0, GG, workers, hold);
            return mixture_loglik(cache.table(), nn, GG, pi, workers);
        };
        d.loop(
            [&](int t) {
                if (!retry) {
                    ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                                 variant, &cache, workers, hold);
                    return;
                }
                // an iteration that lowers the log-likelihood is made again with the pair
                // guard (every sub-step then raises the expected complete-data
                // log-likelihood), and undone if it still lowers it
                const double before = loglik_now();
                // The copy is taken before the sweep, which updates the caller's arrays in place.
                // It includes pi, since the sweep replaces that too.
                const MsState start(mu, phi, alpha, pi, pairs, gammas, pp, GG);
                ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                             variant, &cache, workers, hold);
                // A NaN at the start cannot be compared, so the sweep is accepted. A NaN after it
                // makes >= false and leads to the second attempt.
                if (std::isnan(before) || loglik_now() >= before) return;
                start.restore(mu, phi, alpha, pi, pairs, gammas, pp, GG);
                IterationVariant guarded = variant;
                // The second attempt differs in the pair guard alone: it starts from the same
                // parameters and uses the same t, hence the same orientation bound.
                guarded.mstep.pair_guard = PairGuard::objective;
                ms_iteration(x, gammas, mu, phi, alpha, pairs, nn, pp, GG, pi, a, labels, t,
                             guarded, &cache, workers, hold);
                if (loglik_now() >= before) return;
                // The iteration then ends at the parameters it began with, and loglik_now
                // evaluates again the columns that had changed.
                start.restore(mu, phi, alpha, pi, pairs, gammas, pp, GG);
            },
            loglik_now);
    });
}

}  // namespace
}  // namespace detail
}  // namespace korvat

namespace kd = korvat::detail;
using kd::size_t;
using kd::usize;

namespace korvat {
namespace detail {

// x is column-major. The order of the parameters differs from that of ms_log_density (pairs,
// gamma, phi here; phi, pairs, gamma there), and since all are pointers to double the compiler
// does not catch a mix-up.
void dmsghypMS(const double *x, const double *mu, const double *alpha, const double *pairs,
               const double *gamma, const double *phi, double *out, int n, int p) {
    kd::ms_log_density(x, kd::DataLayout::column_major, mu, alpha, phi, pairs, gamma, usize(n),
                       usize(p), out);
}

// Note the order n, G, p of the sizes; llikMS takes n, p, G. W is written observation by
// observation, G values each.
void weightsMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
               const double *const *gammas, const double *phi, int n, int G, int p, int power,
               const double *pi, double *W) {
    kd::ms_weights(x, kd::DataLayout::column_major, mu, alpha, pairs, gammas, phi, usize(n),
                   usize(G), usize(p), power, pi, W);
}

double llikMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
              const double *const *gammas, const double *phi, int n, int p, int G,
              const double *pi) {
    return kd::ms_loglik(x, mu, alpha, pairs, gammas, phi, usize(n), usize(p), usize(G), pi);
}

void MAPMS(const double *x, const double *mu, const double *alpha, const double *const *pairs,
           const double *const *gammas, const double *phi, int n, int G, int p, int /*unused*/,
           const double *pi, const int *labels, int *out) {
    const size_t nn = usize(n), GG = usize(G);
    std::vector<double> W(nn * GG);
    // The weights are formed with exponent 1 and the labels applied to them before each row is
    // mapped to its class, so labels can affect the outcome.
    kd::ms_weights(x, kd::DataLayout::column_major, mu, alpha, pairs, gammas, phi, nn, GG,
                   usize(p), 1, pi, W.data());
    combinewk1(W.data(), n, G, labels);
    kd::map_rows(W.data(), nn, GG, out);
}

// Here X is an observation-major table, unlike the column-major x of the functions that start from
// the host's data.
double objgamMS(const double *gamma, const double *X, const double *phi, const double *alpha,
                const double *mu, const double *w, const double *E, int n, int p) {
    return kd::orientation_objective(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p));
}

// The bound that ms_mstep picks for odd t; updategam2MS is its partner for even t. Both return the
// incoming gamma when the candidate does not win.
void updategam1MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    kd::update_orientation(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p),
                           kd::OrientationBound::per_observation, out);
}

void updategam2MS(const double *gamma, const double *X, const double *phi, const double *alpha,
                  const double *mu, const double *w, const double *E, double *out, int n, int p) {
    kd::update_orientation(gamma, X, phi, alpha, mu, w, E, usize(n), usize(p),
                           kd::OrientationBound::per_dimension, out);
}

// Runs on one thread without kept triples, so the Bessel values are computed here. gamma_out must
// not be gamma.
void updatemaScplpMS(const double *x, const double *gamma, const double *mu, const double *phi,
                     const double *alpha, const double *pairs, const double *w, int n, int p,
                     double *mu_out, double *alpha_out, double *phi_out, double *gamma_out,
                     double *pairs_out, int a, int t) {
    kd::ms_mstep(x, gamma, mu, phi, alpha, pairs, w, usize(n), usize(p), a, t, kd::kMStepMS,
                 mu_out, alpha_out, phi_out, gamma_out, pairs_out);
}

void updatemaScplpMSr(const double *x, double *gamma, double *mu, double *phi, double *alpha,
                      double *pairs, const double *w, int n, int p, int a, int t) {
    const size_t pp = usize(p);
    if (pp == 0) return;
    // The M-step writes to temporaries, because its orientation update needs the old gamma after
    // it has written the new one. The parameters are replaced once the step is complete.
    std::vector<double> m(pp), al(pp), f(pp), g(pp * pp), pr(2 * pp);
    kd::ms_mstep(x, gamma, mu, phi, alpha, pairs, w, usize(n), pp, a, t, kd::kMStepMSr, m.data(),
                 al.data(), f.data(), g.data(), pr.data());
    std::copy(pr.begin(), pr.end(), pairs);
    std::copy(f.begin(), f.end(), phi);
    std::copy(m.begin(), m.end(), mu);
    std::copy(al.begin(), al.end(), alpha);
    std::copy(g.begin(), g.end(), gamma);
}

void EMgrstepMS(const double *x, double *const *gammas, double *mu, double *phi, double *alpha,
                double *const *pairs, int n, int p, int G, double *pi, int power,
                const int *labels, int t) {
    kd::ms_iteration(x, gammas, mu, phi, alpha, pairs, usize(n), usize(p), usize(G), pi, power,
                     labels, t, kd::kIterationMS);
}

// A single sweep takes every update as it comes: the retry that belongs to this variant is carried
// out by ms_driver, not here. The argument order also differs from EMgrstepMS, with gammas after
// pairs.
void EMgrstepMSr(const double *x, double *mu, double *phi, double *alpha, double *const *pairs,
                 double *const *gammas, int n, int p, int G, double *pi, int power,
                 const int *labels, int t) {
    kd::ms_iteration(x, gammas, mu, phi, alpha, pairs, usize(n), usize(p), usize(G), pi, power,
                     labels, t, kd::kIterationMSr);
}

// The two fits share one driver and differ in the iteration variant passed to it. The parameters
// are updated in place.
void ms_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
            const double *x, double *trace, const int *max_iter, const int *n, const int *p,
            const int *G, const double *tol, const int *labels, double *pi, const int *power,
            int *n_filled, Workers threads, size_t budget) {
    kd::ms_driver(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi,
                  power, n_filled, kd::kIterationMS, threads, budget);
}

void msr_fit(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
             const double *x, double *trace, const int *max_iter, const int *n, const int *p,
             const int *G, const double *tol, const int *labels, double *pi, const int *power,
             int *n_filled, Workers threads, size_t budget) {
    kd::ms_driver(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi,
                  power, n_filled, kd::kIterationMSr, threads, budget);
}

// Single-threaded entry that leaves the triple budget at its declared default.
void EMstepMS(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled) {
    ms_fit(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi, power,
           n_filled, 1);
}

void EMstepSr(double *mu, double *phi, double *alpha, double *ol_ms, double *gamma,
              const double *x, double *trace, const int *max_iter, const int *n, const int *p,
              const int *G, const double *tol, const int *labels, double *pi, const int *power,
              int *n_filled) {
    msr_fit(mu, phi, alpha, ol_ms, gamma, x, trace, max_iter, n, p, G, tol, labels, pi, power,
            n_filled, 1);
}

void ms_posterior(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                  const double *x, double *z, Workers threads) {
    // the orientation blocks are p x p: they travel as the host posterior's block table; the
    // data are read in place
    kd::host_memberships(n, p, G, gamma, z, [&](const double *const *gammas, double *W) {
        const size_t pp = usize(*p), GG = usize(*G);
        std::vector<const double *> pairs(GG);
        // The pairs lie end to end, 2p values per component, so with p = 3 component 2 starts at
        // 12. The table holds pointers into ol_ms and copies nothing.
        for (size_t g = 0; g < GG; ++g) pairs[g] = ol_ms + g * 2 * pp;
        kd::ms_weights(x, kd::DataLayout::column_major, mu, alpha, pairs.data(), gammas, phi,
                       usize(*n), GG, pp, 1, pi, W, threads);
    });
}

void posteriorMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                 const double *gamma, const int *n, const int *p, const int *G, const double *pi,
                 const double *x, double *z) {
    ms_posterior(mu, phi, alpha, ol_ms, gamma, n, p, G, pi, x, z, 1);
}

void logdensityMS(const double *mu, const double *phi, const double *alpha, const double *ol_ms,
                  const double *gamma, const int *n, const int *p, const int *G, const double *x,
                  double *L) {
    // Uses the same host wrapper as ms_posterior, but fills the table with plain component
    // log-densities: no proportions enter and this callback does not normalise the rows.
    kd::host_memberships(n, p, G, gamma, L, [&](const double *const *gammas, double *W) {
        const size_t nn = usize(*n), pp = usize(*p), GG = usize(*G);
        std::vector<double> l(nn);
        for (size_t g = 0; g < GG; ++g) {
            kd::ms_log_density(x, kd::DataLayout::column_major, mu + g * pp, alpha + g * pp,
                               phi + g * pp, ol_ms + g * 2 * pp, gammas[g], nn, pp, l.data());
            for (size_t i = 0; i < nn; ++i) W[i * GG + g] = l[i];
        }
    });
}

}  // namespace detail
}  // namespace korvat
