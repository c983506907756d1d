#pragma once
// An ARIMA model trained on y at the time stamps 0, 1, ..., for the ARIMA tests.
#include <cstdint>
#include <memory>
#include <vector>

#include "qtz/engine/arima.hpp"

inline std::unique_ptr<qtz::engine::Arima> trained_arima(const std::vector<double>& y,
                                                         qtz::engine::ArimaConfig c = {}) {
  auto model = std::make_unique<qtz::engine::Arima>(c);
  std::vector<std::int64_t> ts(y.size());
  for (std::size_t i = 0; i < ts.size(); ++i) ts[i] = static_cast<std::int64_t>(i);
  model->update(ts.data(), y.data(), y.size());
  return model;
}
