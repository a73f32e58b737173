/*
 * Instantiates the JSON code of the sales report, its parts and the top-products list, with one
 * line for each type that reports.hpp names in a HUB_JSON_EXTERN line.
 */
#include "domain/reports.hpp"

HUB_JSON_INSTANTIATE(hub::domain::SalesTotals);
HUB_JSON_INSTANTIATE(hub::domain::SalesOpenChecks);
HUB_JSON_INSTANTIATE(hub::domain::SalesProduct);
HUB_JSON_INSTANTIATE(hub::domain::SalesCategory);
HUB_JSON_INSTANTIATE(hub::domain::SalesHour);
HUB_JSON_INSTANTIATE(hub::domain::SalesWaiter);
HUB_JSON_INSTANTIATE(hub::domain::SalesAdjustment);
HUB_JSON_INSTANTIATE(hub::domain::SalesPayment);
HUB_JSON_INSTANTIATE(hub::domain::SalesReport);
HUB_JSON_INSTANTIATE(hub::domain::TopProduct);
HUB_JSON_INSTANTIATE(hub::domain::TopProducts);
