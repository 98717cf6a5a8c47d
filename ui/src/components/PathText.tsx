import { Fragment } from "preact";
import { pathPieces } from "../logic/format";

/**
 * A file path that wraps after a slash rather than inside a name. Each piece is one box, so a
 * name does not break at its hyphens either; only a name too long for the whole line wraps
 * inside (the CSS's overflow-wrap), so nothing runs out of its box.
 */
export function PathText(props: { path: string }) {
  return (
    <>
      {pathPieces(props.path).map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          <span class="path-piece">{piece}</span>
        </Fragment>
      ))}
    </>
  );
}
