// One include for the report build and the refactoring engine: every cluster filter.
#pragma once

#include "core/cluster_filters/data.h"
#include "core/cluster_filters/decorator.h"
#include "core/cluster_filters/enclosing.h"
#include "core/cluster_filters/framework.h"
#include "core/cluster_filters/identical.h"
#include "core/cluster_filters/item.h"
#include "core/cluster_filters/member_list.h"
#include "core/cluster_filters/python_data_shape.h"
#include "core/cluster_filters/python_shape.h"
#include "core/cluster_filters/python_test_shape.h"
#include "core/cluster_filters/snippets.h"
