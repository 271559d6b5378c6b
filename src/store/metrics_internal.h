// The metrics snapshot's statements that the query-plan test checks.
#pragma once

#include <string_view>

namespace zk::store {

// Pipelines by finished status; the count reads the status index alone.
inline constexpr std::string_view kPipelineOutcomesSQL =
    "SELECT COALESCE(status, ''), COUNT(*) FROM pipelines "
    "WHERE COALESCE(status, '') NOT IN ('active', 'approved') GROUP BY COALESCE(status, '') ORDER BY 1";

// Lands by the parent's project: a parent with both a done land task and a
// landed event counts once; retired land tasks are no lands. The two parameters are the retirement texts.
inline constexpr std::string_view kLandsByProjectSQL =
    "SELECT COALESCE(t.project, ''), COUNT(*) FROM tasks t WHERE t.id IN ("
    "SELECT CASE WHEN COALESCE(spawned_from, '') = '' THEN id ELSE spawned_from END FROM tasks"
    " WHERE type = 'land' AND status = 'done'"
    " AND instr(COALESCE(result_ref, ''), ?) <> 1 AND instr(COALESCE(result_ref, ''), ?) <> 1"
    " UNION SELECT task_id FROM events WHERE kind = 'pipeline.landed')"
    " GROUP BY COALESCE(t.project, '') ORDER BY 1";

}  // namespace zk::store
