// One include for the report build and the refactoring engine: every cluster filter.
#pragma once

#include "core/report/hide/data.h"
#include "core/report/hide/decorator.h"
#include "core/report/hide/enclosing.h"
#include "core/report/hide/framework.h"
#include "core/report/hide/identical.h"
#include "core/report/hide/item.h"
#include "core/report/hide/member_list.h"
#include "core/report/hide/python_data_shape.h"
#include "core/report/hide/python_shape.h"
#include "core/report/hide/python_test_shape.h"
#include "core/report/hide/snippets.h"
