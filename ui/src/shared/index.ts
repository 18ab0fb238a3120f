// The shared page library of the editor and prompter pages.

export * from "./shell";
export * from "./useLatest";
export * from "./log";
export * from "./settings";
export * from "./channels";
export * from "./commands";
export * from "./store";
export * from "./editorState";
export * from "./script";
export * from "./transcript";
export * from "./answer";
export { SourceName } from "./schemaRules";
