/*
 * Holds the one explicit instantiation of Device's JSON code.
 */
#include "domain/device.hpp"

HUB_JSON_INSTANTIATE(hub::domain::Device);
