#include "inference/speech/position_products.h"

namespace korvel::speech {

std::shared_ptr<const PositionProducts::Table> PositionProducts::covering(int T, int layers, int dim, bool bf16,
                                                                         const Compute& compute)
{
    if (T <= 0 || layers <= 0 || dim <= 0)
        return nullptr;
    const int frames = (T + 127) / 128 * 128;
    const std::size_t values = static_cast<std::size_t>(layers) * (2 * frames - 1) * dim;
    if (values * (bf16 ? 2 : 4) > budgetBytes)
        return nullptr;
    // Computed under the lock: two recognitions wanting the same new table compute it once.
    const std::lock_guard lock(mutex_);
    if (kept_ && kept_->frames >= T && kept_->layers == layers && kept_->dim == dim && kept_->bf16.empty() != bf16)
        return kept_;
    auto table = std::make_shared<Table>();
    table->frames = frames;
    table->layers = layers;
    table->dim = dim;
    // The one kept before goes first, so that two tables are never held here at once.
    kept_.reset();
    if (bf16)
        table->bf16.resize(values);
    else
        table->fp32.resize(values);
    compute(*table);
    kept_ = std::move(table);
    return kept_;
}

} // namespace korvel::speech
