#pragma once
// Stored forecasting models: a file holds exactly the model bytes of
// ForecastingModel::serialise() (see serial.hpp for the layout).
#include <memory>
#include <string>

#include "qtz/engine/forecasting_model.hpp"

namespace qtz::engine {

// Reads a stored model. Throws std::ios_base::failure when the file cannot be opened
// or read or is not a regular file, std::invalid_argument when its content is not valid model bytes
// (also for files larger than kMaxStoredModelBytes). Both functions throw std::invalid_argument for
// a path that holds a NUL byte.
std::unique_ptr<ForecastingModel> read_forecasting_model(const std::string& path);

// Writes the model to a temporary file beside `path` and renames it over `path`.
// Throws std::ios_base::failure on any I/O error (the target is then untouched).
void write_forecasting_model(const ForecastingModel& model, const std::string& path);

inline constexpr std::size_t kMaxStoredModelBytes = std::size_t{1} << 30;

}  // namespace qtz::engine
