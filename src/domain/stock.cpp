/*
 * Instantiates the JSON code for the stock types that have field tables.
 */
#include "domain/stock.hpp"

HUB_JSON_INSTANTIATE(hub::domain::StockLevel);
HUB_JSON_INSTANTIATE(hub::domain::StockMovement);
HUB_JSON_INSTANTIATE(hub::domain::SoldOut);
