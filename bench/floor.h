// The floor of one Gibbs iteration: the work that any implementation of the
// chain has to do, each step done the cheapest way we know, with nothing of
// the model's bookkeeping around it. The benchmark divides the chain's time
// per iteration by this one's.
//
// Per iteration:
//  - the random numbers the chain consumes, in its order and from the same
//    generators: n (T - 1) standard normals for the Wishart draw, n for the
//    mean, per censored cell one uniform, one normal distribution function and
//    one normal quantile, per missing cell one normal;
//  - the row means and the scatter matrix as a symmetric rank update;
//  - one Cholesky factorisation of the scatter matrix and one of the Wishart
//    draw (the positive-definiteness test), each with a triangular inverse;
//  - the Wishart product as a symmetric rank update and triangular products;
//  - per variable one regression row from the precision matrix, per
//    non-observed cell one dot product;
//  - copying the kept sample.
// The visit order is fixed (0, 1, ..., n - 1): shuffling it is not part of
// the floor.
#ifndef ZAVMODEL_BENCH_FLOOR_H
#define ZAVMODEL_BENCH_FLOOR_H

#include <vector>

#include <Eigen/Dense>

#include "engine/DistributionFactory.h"

namespace zavbench {

class FloorChain {
 public:
  /** data, flags: n x T; left, right: n thresholds; keptSlots: slots to copy into. */
  FloorChain(const Eigen::MatrixXd& data, const Eigen::MatrixXi& flags, const Eigen::VectorXd& left,
             const Eigen::VectorXd& right, int seed, int keptSlots);

  /**
   * Runs `iterations` iterations, keeping iteration i in slot i modulo the slot count.
   * @throw std::runtime_error when ten Wishart draws in a row are not positive definite
   */
  void run(int iterations);

  const Eigen::MatrixXd& covariance() const { return m_v; }
  const Eigen::VectorXd& mean() const { return m_mu; }

 private:
  struct Cell {
    int period;
    int flag;
  };

  void iterate(int i);
  // Lower triangular F with F F' = m^-1, through the Cholesky factor of m
  // taken in reverse order; false when m is not positive definite.
  bool lowerFactorOfInverse(const Eigen::MatrixXd& m, Eigen::MatrixXd& factor);

  zav::DistributionFactory m_rng;
  int m_n;
  int m_T;
  Eigen::MatrixXd m_data;
  Eigen::VectorXd m_left, m_right;
  std::vector<std::vector<Cell>> m_cells;  // non-observed cells of each variable

  Eigen::MatrixXd m_z;         // n x T working table
  Eigen::VectorXd m_rowMean;   // n
  Eigen::MatrixXd m_centered;  // n x T
  Eigen::MatrixXd m_scatter;   // n x n
  Eigen::MatrixXd m_scaleFactor, m_normals, m_gram, m_product, m_precision, m_reversed, m_inverse,
      m_covFactor, m_v, m_regression;
  Eigen::VectorXd m_condSd, m_normal, m_mu;
  Eigen::LLT<Eigen::MatrixXd> m_llt;
  std::vector<Eigen::MatrixXd> m_keptV;
  std::vector<Eigen::VectorXd> m_keptMu;
};

}  // namespace zavbench

#endif  // ZAVMODEL_BENCH_FLOOR_H
