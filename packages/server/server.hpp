// Every road of the server, for the start-up that registers them and for the tests. No road
// includes this header: each includes the shared state (state.hpp) and the files below it.
#pragma once

#include "packages/server/budget.hpp"
#include "packages/server/codes.hpp"
#include "packages/server/form.hpp"
#include "packages/server/instructor.hpp"
#include "packages/server/landing.hpp"
#include "packages/server/language.hpp"
#include "packages/server/language_choice.hpp"
#include "packages/server/logline.hpp"
#include "packages/server/move.hpp"
#include "packages/server/number.hpp"
#include "packages/server/question_views.hpp"
#include "packages/server/quiz.hpp"
#include "packages/server/records.hpp"
#include "packages/server/render.hpp"
#include "packages/server/room_routes.hpp"
#include "packages/server/roster.hpp"
#include "packages/server/signin.hpp"
#include "packages/server/state.hpp"
#include "packages/server/submit.hpp"
#include "packages/server/verify.hpp"
