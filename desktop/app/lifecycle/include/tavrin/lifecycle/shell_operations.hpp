#pragma once
// The page's own operations as the run loop serves them: the table of desktop/app/page_operations,
// under the run loop's names.
#include "tavrin/page_operations/operations.hpp"

namespace tavrin_app_lib::run {

using page_operations::OperationAnswer;
using page_operations::WindowForm;
using ShellOperations = page_operations::Operations;
namespace operation_args = page_operations::args;

}  // namespace tavrin_app_lib::run
