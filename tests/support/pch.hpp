// Precompiled for every test translation unit: core's heavy headers and GoogleTest.
#pragma once
#include "core/pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
