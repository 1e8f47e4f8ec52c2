// What other areas reach of the question bank's handlers: one picture of the media store, and the
// reading of a question as the API sends it.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "http/request.h"
#include "http/response.h"
#include "question/question.h"
#include "server/context.h"

namespace tavi::server::questions {

// One picture by its content hash ("{hash}"), with long caching (its address never changes).
void handleMedia(Context& c, http::Request& r, http::ResponseWriter& w);

// A QuestionInput from its JSON object; nullopt when a member has the wrong type.
std::optional<question::QuestionInput> parseQuestion(const boost::json::value& v);

}  // namespace tavi::server::questions
