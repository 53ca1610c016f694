// The "judge" tool of a fan-out reader: typed questions about what the reader holds, answered
// by the host's classifier through the workflow "judge" operation.

import { workflowRequest } from "./workflow-runtime.mjs";

export const MAX_QUESTIONS = 8;
export const MAX_STATE_CHARS = 64_000;
const UNCALIBRATED = "Answered by a stand-in model, without calibrated probabilities; read the values as yes/no and picks, not as odds.";
const NO_CLASSIFIER = "Not answered: no classifier is configured for this project. Report what you read on your own judgement.";
const CRITERIA = { choice: [2, 8], score: [2, 6] };

/** The problem with a judge request, or undefined when it may be asked. */
export function checkJudgeRequest(params) {
  if (!params || params.state === undefined || params.state === null) return "judge needs a state to ask about";
  const stateText = typeof params.state === "string" ? JSON.stringify(params.state) : JSON.stringify(params.state);
  if (stateText.length > MAX_STATE_CHARS) return `the state is ${stateText.length} characters as JSON; judge takes at most ${MAX_STATE_CHARS}`;
  const questions = params.questions;
  if (!questions || typeof questions !== "object" || Array.isArray(questions)) return "questions must be an object keyed by short ids";
  const ids = Object.keys(questions);
  if (ids.length === 0) return "judge needs at least one question";
  if (ids.length > MAX_QUESTIONS) return `judge takes at most ${MAX_QUESTIONS} questions per call`;
  for (const id of ids) {
    const question = questions[id];
    if (!question || typeof question !== "object") return `question ${id} is not an object`;
    if (!["noul", "choice", "score"].includes(question.type)) return `question ${id} has an unknown type; use noul, choice or score`;
    if (typeof question.instructions !== "string" || question.instructions.trim() === "") return `question ${id} needs instructions`;
    const range = CRITERIA[question.type];
    if (range) {
      const count = Array.isArray(question.criteria) ? question.criteria.length : 0;
      if (count < range[0] || count > range[1]) return `question ${id} of type ${question.type} takes ${range[0]} to ${range[1]} criteria`;
    }
  }
  return undefined;
}

function result(text, structured) {
  return { content: [{ type: "text", text }], details: structured, structuredContent: structured };
}

/** Asks the reader's questions; `branch` and `runId` say which reader asks. */
export async function askJudge(state, ctx, params, { branch, runId, signal } = {}) {
  const problem = checkJudgeRequest(params);
  if (problem !== undefined) return result(`Not asked: ${problem}.`, { answers: null, calibrated: null, reason: problem });
  let reply;
  try {
    const fields = { op: "judge", set: "reader_judge", state: params.state, questions: params.questions, branch: branch ?? "" };
    if (runId) fields.runId = runId;
    reply = await workflowRequest(state.channel, ctx, fields, { signal });
  } catch (error) {
    const reason = String(error?.message ?? error);
    return result(`Not answered: ${reason}`, { answers: null, calibrated: null, reason });
  }
  if (!reply || reply.answers === null || reply.answers === undefined) {
    return result(NO_CLASSIFIER, { answers: null, calibrated: null, reason: "no classifier" });
  }
  const text = JSON.stringify(reply.answers, null, 2);
  const calibrated = reply.calibrated === false ? false : reply.calibrated === true ? true : null;
  return result(calibrated === false ? `${UNCALIBRATED}\n\n${text}` : text, { answers: reply.answers, calibrated });
}

export function registerJudgeTool(pi, state, reader = {}) {
  pi.registerTool({
    name: "judge",
    label: "Judge",
    description: "Ask the host's classifier up to 8 typed questions (noul: yes or no; choice: one of 2 to 8 labelled criteria; score: a level among 2 to 6 criteria) about a state you hold (at most 64,000 characters as JSON).",
    parameters: {
      type: "object",
      properties: {
        state: {},
        questions: { type: "object" },
      },
      required: ["state", "questions"],
    },
    async execute(_id, params, signal, _update, ctx) {
      const host = reader.hostContext?.() ?? ctx;
      return askJudge(state, host, params, { branch: reader.branch, runId: reader.runId, signal });
    },
  });
}
