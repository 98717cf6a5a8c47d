import { Fragment } from "preact";
import { pathPieces } from "../logic/format";

/**
 * A file path that wraps after a slash rather than inside a name; a single name too long for
 * the line still wraps (the CSS's overflow-wrap), so nothing runs out of its box.
 */
export function PathText(props: { path: string }) {
  return (
    <>
      {pathPieces(props.path).map((piece, i) => (
        <Fragment key={i}>
          {i > 0 && <wbr />}
          {piece}
        </Fragment>
      ))}
    </>
  );
}
